#include "EvolutionCalls.h"

#include <e-util/e-util.h>

EPhotoCache *
evolution_test_photo_cache_new (ESourceRegistry *registry)
{
	EClientCache *clients = e_client_cache_new (registry);
	EPhotoCache *cache = e_photo_cache_new (clients);
	g_object_unref (clients);
	return cache;
}

void
evolution_test_get_photo (EPhotoCache *cache, const gchar *address, GCancellable *cancellable,
                          GAsyncReadyCallback callback, gpointer data)
{
	e_photo_cache_get_photo (cache, address, cancellable, callback, data);
}

gboolean
evolution_test_get_photo_finish (GObject *cache, GAsyncResult *result, GInputStream **stream, GError **error)
{
	return e_photo_cache_get_photo_finish (E_PHOTO_CACHE (cache), result, stream, error);
}

void
evolution_test_remove_photo (EPhotoCache *cache, const gchar *address)
{
	e_photo_cache_remove_photo (cache, address);
}

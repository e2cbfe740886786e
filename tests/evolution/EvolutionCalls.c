/*
 * Thin C wrappers around Evolution's photo cache for the C++ tests. They build a cache over a
 * client cache of a source registry, start photo lookups and finish them, and drop one address's
 * cached photo. They also pick out the photo source whose GType name is MirPhotoSource. The finish
 * wrappers take a plain GObject so they can be called directly from a GAsyncReadyCallback.
 */
#include "EvolutionCalls.h"

#include <e-util/e-util.h>

EPhotoCache *
evolution_test_photo_cache_new (ESourceRegistry *registry)
{
	/* Only the reference from e_client_cache_new is dropped here; the returned photo cache belongs
	   to the caller, who unrefs it. */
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

EPhotoSource *
evolution_test_added_source (EPhotoCache *cache)
{
	/* The list holds its own references and is freed with g_list_free_full, so the match is given
	   its own g_object_ref first and the caller owns it; !found keeps the first match only. */
	GList *sources = e_photo_cache_list_photo_sources (cache);
	GList *link;
	EPhotoSource *found = NULL;

	/* Evolution's own address-book source is not a module's: the module's is the other one. */
	for (link = sources; link; link = link->next) {
		if (!found && g_strcmp0 (G_OBJECT_TYPE_NAME (link->data), "MirPhotoSource") == 0)
			found = g_object_ref (link->data);
	}
	g_list_free_full (sources, g_object_unref);
	return found;
}

void
evolution_test_source_get_photo (EPhotoSource *source, const gchar *address, GAsyncReadyCallback callback,
                                 gpointer data)
{
	e_photo_source_get_photo (source, address, NULL, callback, data);
}

gboolean
evolution_test_source_get_photo_finish (GObject *source, GAsyncResult *result, GInputStream **stream,
                                        GError **error)
{
	/* The fourth output of the finish call is not wanted, so NULL is passed for it. */
	return e_photo_source_get_photo_finish (E_PHOTO_SOURCE (source), result, stream, NULL, error);
}

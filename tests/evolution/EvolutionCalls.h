#pragma once
/* Evolution's photo cache for the C++ tests (its headers are C only): thin calls, nothing more. */
#include <gio/gio.h>
#include <libedataserver/libedataserver.h>

G_BEGIN_DECLS

typedef struct _EPhotoCache EPhotoCache;
typedef struct _EPhotoSource EPhotoSource;

/* A photo cache over a client cache of `registry`, as Evolution's mail reader makes one. */
EPhotoCache *evolution_test_photo_cache_new (ESourceRegistry *registry);
void evolution_test_get_photo (EPhotoCache *cache, const gchar *address, GCancellable *cancellable,
                               GAsyncReadyCallback callback, gpointer data);
gboolean evolution_test_get_photo_finish (GObject *cache, GAsyncResult *result, GInputStream **stream,
                                          GError **error);
void evolution_test_remove_photo (EPhotoCache *cache, const gchar *address);

/* The photo source a module added to the cache (a new reference), or NULL; and a question put
 * to it directly, as the cache puts it. */
EPhotoSource *evolution_test_added_source (EPhotoCache *cache);
void evolution_test_source_get_photo (EPhotoSource *source, const gchar *address, GAsyncReadyCallback callback,
                                      gpointer data);
gboolean evolution_test_source_get_photo_finish (GObject *source, GAsyncResult *result, GInputStream **stream,
                                                 GError **error);

G_END_DECLS

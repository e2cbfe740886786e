#pragma once
/* What the GObject side of the module (written in C: Evolution's headers are C only) asks of
 * the host and the engine (C++). Plain C types only. Main thread unless said otherwise. */
#include <gio/gio.h>

G_BEGIN_DECLS

typedef struct _ESourceRegistry ESourceRegistry;

/* Starts the host (once) and keeps the first registry given for the user's own addresses.
 * FALSE when the bundle did not load; mir_host_failure() says why. */
gboolean mir_host_start(ESourceRegistry *registry);
const gchar *mir_host_failure(void);

/* Answers `task` (a GTask of a photo request; any thread) with a GInputStream of PNG bytes or
 * NULL for "none" (g_task_return_pointer), or G_IO_ERROR_CANCELLED once its cancellable is
 * cancelled. Takes the task's reference. */
void mir_ask_for_photo(GTask *task, const gchar *address);

/* Calls `each` with every address answered since the last call, and forgets them. */
void mir_take_answered_addresses(void (*each)(const gchar *address, gpointer data), gpointer data);

/* The sources a user can switch, for the Preferences page. */
guint mir_switch_count(void);
const gchar *mir_switch_name(guint index);
gboolean mir_switch_is_on(guint index);
void mir_switch_set(guint index, gboolean on);

/* Forget All Pictures. */
void mir_forget_all_pictures(void);

G_END_DECLS

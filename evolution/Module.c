/* Evolution's side of the module: the GObject types Evolution loads (a photo source added to
 * every photo cache, an extension of the shell that adds the Preferences page) and the module's
 * entry points. The work is done by the host and the engine behind Bridge.h. */
#include <e-util/e-util.h>
#include <libebackend/libebackend.h>
#include <shell/e-shell.h>

#include "Bridge.h"

/* ---- The photo source ---- */

typedef struct {
	GObject parent;
} MirPhotoSource;
typedef struct {
	GObjectClass parent_class;
} MirPhotoSourceClass;

/* Forward declaration, because the type macro below refers to the interface initializer before its
   body appears. */
static void mir_photo_source_iface_init (EPhotoSourceInterface *iface);

/* The type is registered with the module at load time, so mir_photo_source_register_type must run
   before any instance exists. It implements EPhotoSource through mir_photo_source_iface_init. */
G_DEFINE_DYNAMIC_TYPE_EXTENDED (MirPhotoSource, mir_photo_source, G_TYPE_OBJECT, 0,
	G_IMPLEMENT_INTERFACE_DYNAMIC (E_TYPE_PHOTO_SOURCE, mir_photo_source_iface_init))

static void
mir_photo_source_get_photo (EPhotoSource *source,
                            const gchar *email_address,
                            GCancellable *cancellable,
                            GAsyncReadyCallback callback,
                            gpointer user_data)
{
	/* The task holds the source, the cancellable and Evolution's callback. It is handed to
	   mir_ask_for_photo, and get_photo_finish later reads its pointer result or its error. */
	GTask *task = g_task_new (source, cancellable, callback, user_data);
	g_task_set_source_tag (task, mir_photo_source_get_photo);
	/* A NULL address is passed on as the empty string, so the callee always receives a valid C
	   string. */
	mir_ask_for_photo (task, email_address ? email_address : "");
}

static gboolean
mir_photo_source_get_photo_finish (EPhotoSource *source,
                                   GAsyncResult *result,
                                   GInputStream **out_stream,
                                   gint *out_priority,
                                   GError **error)
{
	GInputStream *stream;
	GError *failure = NULL;

	/* A result whose task was not created for this same source object is refused with FALSE. */
	g_return_val_if_fail (g_task_is_valid (result, source), FALSE);
	/* On failure the returned pointer is NULL and failure is set, so the error branch returns
	   before any stream is used. */
	stream = g_task_propagate_pointer (G_TASK (result), &failure);
	if (failure) {
		g_propagate_error (error, failure);
		return FALSE;
	}
	/* If the caller asks for no stream, the reference taken from the task is dropped here rather
	   than kept. g_clear_object also accepts NULL. */
	if (out_stream)
		*out_stream = stream;
	else
		g_clear_object (&stream);
	/* This source reports every photo at the default priority. */
	if (out_priority)
		*out_priority = G_PRIORITY_DEFAULT;
	return TRUE;
}

static void
mir_photo_source_iface_init (EPhotoSourceInterface *iface)
{
	iface->get_photo = mir_photo_source_get_photo;
	iface->get_photo_finish = mir_photo_source_get_photo_finish;
}

static void mir_photo_source_class_init (MirPhotoSourceClass *klass) {}
static void mir_photo_source_class_finalize (MirPhotoSourceClass *klass) {}
static void mir_photo_source_init (MirPhotoSource *self) {}

/* ---- The photo cache extension ---- */

typedef struct {
	EExtension parent;
} MirPhotoCacheExtension;
typedef struct {
	EExtensionClass parent_class;
} MirPhotoCacheExtensionClass;

G_DEFINE_DYNAMIC_TYPE (MirPhotoCacheExtension, mir_photo_cache_extension, E_TYPE_EXTENSION)

/* The photo caches extended, to forget their answers after Forget All or a switch changed. */
static GSList *photo_caches;

static void
forget_in_photo_caches (const gchar *address,
                        gpointer unused)
{
	GSList *link;

	/* Each list entry is a weak reference. A cache that has been finalized yields NULL and is
	   skipped, and a live cache is held only for the removal. */
	for (link = photo_caches; link; link = link->next) {
		EPhotoCache *cache = g_weak_ref_get (link->data);
		if (cache) {
			e_photo_cache_remove_photo (cache, address);
			g_object_unref (cache);
		}
	}
}

static void
forget_answered_photos (void)
{
	/* forget_in_photo_caches has the (address, data) shape this call expects, and the NULL is its
	   unused data. */
	mir_take_answered_addresses (forget_in_photo_caches, NULL);
}

static void
mir_photo_cache_extension_constructed (GObject *object)
{
	EPhotoCache *cache;
	EClientCache *clients;
	ESourceRegistry *registry;
	EPhotoSource *source;
	GWeakRef *weak;

	/* Chains up first, so the parent class finishes construction before the extensible is read. */
	G_OBJECT_CLASS (mir_photo_cache_extension_parent_class)->constructed (object);

	/* The extensible is an EPhotoCache because class_init sets extensible_type to
	   E_TYPE_PHOTO_CACHE. */
	cache = E_PHOTO_CACHE (e_extension_get_extensible (E_EXTENSION (object)));
	clients = e_photo_cache_ref_client_cache (cache);
	registry = e_client_cache_ref_registry (clients);
	/* mir_host_start is called for each photo cache constructed, and again with NULL from
	   create_page. */
	mir_host_start (registry);
	g_object_unref (registry);
	g_object_unref (clients);

	/* A heap-allocated weak reference keeps the list from holding the cache alive. */
	weak = g_new0 (GWeakRef, 1);
	g_weak_ref_init (weak, cache);
	photo_caches = g_slist_prepend (photo_caches, weak);

	/* Each cache gets its own photo source. The local reference is released once the source is
	   handed to the cache. */
	source = g_object_new (mir_photo_source_get_type (), NULL);
	e_photo_cache_add_photo_source (cache, source);
	g_object_unref (source);
}

static void
mir_photo_cache_extension_class_init (MirPhotoCacheExtensionClass *klass)
{
	/* Overriding constructed is the only hook needed, because extensible_type makes Evolution
	   build this extension for each photo cache. */
	G_OBJECT_CLASS (klass)->constructed = mir_photo_cache_extension_constructed;
	E_EXTENSION_CLASS (klass)->extensible_type = E_TYPE_PHOTO_CACHE;
}

static void mir_photo_cache_extension_class_finalize (MirPhotoCacheExtensionClass *klass) {}
static void mir_photo_cache_extension_init (MirPhotoCacheExtension *self) {}

/* ---- The Preferences page ---- */

static void
switch_toggled (GtkToggleButton *button,
                gpointer data)
{
	mir_switch_set (GPOINTER_TO_UINT (data), gtk_toggle_button_get_active (button));
	/* Evolution's caches keep earlier answers; they are asked again with the new sources. */
	forget_answered_photos ();
}

static void
forget_all_clicked (GtkButton *button,
                    gpointer data)
{
	/* The engine forgets first, and then the answered addresses are removed from Evolution's
	   caches so they ask again. */
	mir_forget_all_pictures ();
	forget_answered_photos ();
}

/* The switch's label as mailhost's Preferences pane words it; the engine's source names
 * ("Company icon", "Directory") are not what a person is asked about. */
static gchar *
switch_label (const gchar *name)
{
	/* Maps engine source names to the wording shown. Any other name falls back to "Use <name>";
	   for example, "Gravatar" gives "Use Gravatar". */
	static const struct {
		const gchar *name;
		const gchar *label;
	} worded[] = {
		{ "Company icon", "Use company logos" },
		{ "BIMI", "Use brand logos (BIMI)" },
		{ "Directory", "Use the company directory" },
	};
	guint i;

	for (i = 0; i < G_N_ELEMENTS (worded); i++)
		if (g_strcmp0 (name, worded[i].name) == 0)
			return g_strdup (worded[i].label);
	return g_strdup_printf ("Use %s", name);
}

/* Called by the preferences window to build the page. It returns the page widget, already shown. */
static GtkWidget *
create_page (EPreferencesWindow *window)
{
	GtkWidget *page, *widget;
	guint i;

	page = gtk_box_new (GTK_ORIENTATION_VERTICAL, 6);
	gtk_container_set_border_width (GTK_CONTAINER (page), 12);
	widget = gtk_label_new (NULL);
	gtk_label_set_markup (GTK_LABEL (widget), "<b>Where Mirovia looks for sender pictures</b>");
	gtk_widget_set_halign (widget, GTK_ALIGN_START);
	gtk_box_pack_start (GTK_BOX (page), widget, FALSE, FALSE, 0);

	/* If the host cannot start, the page holds only the heading and the reason from
	   mir_host_failure, with no switches and no button. */
	if (!mir_host_start (NULL)) {
		gchar *why = g_strdup_printf ("Mirovia could not start: %s", mir_host_failure ());
		widget = gtk_label_new (why);
		g_free (why);
		gtk_widget_set_halign (widget, GTK_ALIGN_START);
		gtk_box_pack_start (GTK_BOX (page), widget, FALSE, FALSE, 0);
		/* Without show_all the early-return page would appear empty, since new GTK widgets start
		   hidden. */
		gtk_widget_show_all (page);
		return page;
	}

	/* One check button is created per engine switch, with its state read from mir_switch_is_on for
	   the same index. */
	for (i = 0; i < mir_switch_count (); i++) {
		gchar *label = switch_label (mir_switch_name (i));
		widget = gtk_check_button_new_with_label (label);
		g_free (label);
		gtk_toggle_button_set_active (GTK_TOGGLE_BUTTON (widget), mir_switch_is_on (i));
		g_signal_connect (widget, "toggled", G_CALLBACK (switch_toggled), GUINT_TO_POINTER (i));
		gtk_widget_set_margin_start (widget, 12);
		gtk_box_pack_start (GTK_BOX (page), widget, FALSE, FALSE, 0);
	}

	widget = gtk_button_new_with_label ("Forget All Pictures");
	gtk_widget_set_halign (widget, GTK_ALIGN_START);
	gtk_widget_set_margin_top (widget, 12);
	g_signal_connect (widget, "clicked", G_CALLBACK (forget_all_clicked), NULL);
	gtk_box_pack_start (GTK_BOX (page), widget, FALSE, FALSE, 0);

	widget = gtk_label_new (
		"These settings are shared with mailhost (mailhost defaults). Pictures show in the "
		"message preview when Mail Preferences \342\206\222 Headers \342\206\222 "
		"\342\200\234Show the photo of the sender\342\200\235 is on.");
	/* Wrapping lets the long note fit the page width, and xalign 0 keeps it left-aligned like the
	   other rows. */
	gtk_label_set_line_wrap (GTK_LABEL (widget), TRUE);
	gtk_label_set_xalign (GTK_LABEL (widget), 0);
	gtk_box_pack_start (GTK_BOX (page), widget, FALSE, FALSE, 0);

	gtk_widget_show_all (page);
	return page;
}

typedef struct {
	EExtension parent;
} MirShellExtension;
typedef struct {
	EExtensionClass parent_class;
} MirShellExtensionClass;

G_DEFINE_DYNAMIC_TYPE (MirShellExtension, mir_shell_extension, E_TYPE_EXTENSION)

static void
mir_shell_extension_constructed (GObject *object)
{
	EShell *shell;

	G_OBJECT_CLASS (mir_shell_extension_parent_class)->constructed (object);
	shell = E_SHELL (e_extension_get_extensible (E_EXTENSION (object)));
	/* Registers create_page as the page builder, so the page is built by create_page rather than
	   here. */
	e_preferences_window_add_page (
		E_PREFERENCES_WINDOW (e_shell_get_preferences_window (shell)),
		"mirovia", "avatar-default", "Mirovia", NULL, create_page, 850);
}

static void
mir_shell_extension_class_init (MirShellExtensionClass *klass)
{
	G_OBJECT_CLASS (klass)->constructed = mir_shell_extension_constructed;
	/* Extending the shell means this constructed runs for the shell, adding the page to its
	   preferences window. */
	E_EXTENSION_CLASS (klass)->extensible_type = E_TYPE_SHELL;
}

static void mir_shell_extension_class_finalize (MirShellExtensionClass *klass) {}
static void mir_shell_extension_init (MirShellExtension *self) {}

/* ---- Entry points ---- */

G_MODULE_EXPORT void e_module_load (GTypeModule *type_module);
/* Both entry points are exported so Evolution's module loader can find them by name. */
G_MODULE_EXPORT void e_module_unload (GTypeModule *type_module);

G_MODULE_EXPORT void
e_module_load (GTypeModule *type_module)
{
	/* Kept in use for good: the plug-in's code and the engine's threads cannot be unloaded,
	 * so the module is never closed when Evolution's loader drops its own use. */
	g_type_module_use (type_module);
	/* All three types are registered in this one call, so the photo source type already exists
	   when a cache extension constructs an instance. */
	mir_photo_source_register_type (type_module);
	mir_photo_cache_extension_register_type (type_module);
	mir_shell_extension_register_type (type_module);
}

/* Never called (see e_module_load). */
G_MODULE_EXPORT void
e_module_unload (GTypeModule *type_module)
{
}

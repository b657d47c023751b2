/* A stand-in desktop panel on the session bus: the StatusNotifierWatcher with
 * a host registered, as a panel that shows tray icons provides. It reports on
 * standard output, one JSON object a line, every item that registers and, on
 * request, the item's menu read over com.canonical.dbusmenu; it clicks menu
 * entries on request. Commands on standard input, one a line:
 *   menu            -> {"evenement":"menu","elements":[{id,label,type,enabled,toggle,coche,profondeur}…]}
 *   activer <id>    -> {"evenement":"active","id":N}
 * Started item -> {"evenement":"item","service":"…","chemin":"…","id":"…","titre":"…","menu":"…"} */
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

/* Set once in main before the object is registered, then used by the callbacks, which run on the
   main loop's thread, so nothing here takes a lock. */
static GDBusConnection *bus;
/* Owned copies describing the last item that registered; a new registration replaces them. A null
   item_service means that no item has come yet, which commande and propriete both test. */
static gchar *item_service, *item_menu;

/* Every call waits this long for its answer: on a loaded machine the
 * program may take seconds to get to it. */
#define DELAI_APPEL_MS 25000

/* GDBus checks incoming calls against this description before it calls appel or propriete, so
   appel can unpack a single string without testing the signature. */
static const char *XML =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

static void json_texte(GString *s, const char *t) {
  g_string_append_c(s, '"');
  /* Read as unsigned: where char is signed, the bytes of an accented letter would be negative,
     fall below 0x20 and be escaped as control characters. */
  for (const unsigned char *p = (const unsigned char *)(t ? t : ""); *p; p++) {
    if (*p == '"' || *p == '\\') g_string_append_printf(s, "\\%c", *p);
    else if (*p < 0x20) g_string_append_printf(s, "\\u%04x", *p);
    else g_string_append_c(s, (char)*p);
  }
  g_string_append_c(s, '"');
}

/* Takes ownership of s and frees it. The flush matters because standard output is block-buffered
   on a pipe, and the reader would otherwise wait for a line already written. */
static void sortir(GString *s) {
  fprintf(stdout, "%s\n", s->str);
  fflush(stdout);
  g_string_free(s, TRUE);
}

/* The result points into props, so it must be used or copied before props is released. A key that
   holds something other than a string also gives defaut. */
static const char *prop_texte(GVariant *props, const char *cle, const char *defaut) {
  const char *v = NULL;
  if (!g_variant_lookup(props, cle, "&s", &v)) return defaut;
  return v;
}

/* Walks the tree depth first, writing a parent before its children, so that the flat list and
   profondeur are enough to rebuild the tree. A root holding A (with child A1) and B gives A at 1,
   A1 at 2, B at 1; the root itself, at 0, is not written. */
static void aplatir(GVariant *noeud, int profondeur, GString *s, gboolean *premier) {
  gint32 id;
  GVariant *props, *enfants;
  g_variant_get(noeud, "(i@a{sv}@av)", &id, &props, &enfants);
  if (profondeur > 0) {
    /* g_variant_lookup leaves its target alone when the key is absent, so these initial values are
       what gets reported for an entry that omits the property; -1 marks an entry with no toggle
       state. */
    gboolean actif = TRUE, visible = TRUE;
    gint32 coche = -1;
    g_variant_lookup(props, "enabled", "b", &actif);
    g_variant_lookup(props, "visible", "b", &visible);
    g_variant_lookup(props, "toggle-state", "i", &coche);
    /* premier is shared by the whole recursion, since entries of all depths go into one array and
       need a comma between them. */
    if (!*premier) g_string_append_c(s, ',');
    *premier = FALSE;
    g_string_append_printf(s, "{\"id\":%d,\"profondeur\":%d,\"label\":", id, profondeur);
    json_texte(s, prop_texte(props, "label", ""));
    g_string_append(s, ",\"type\":");
    json_texte(s, prop_texte(props, "type", "standard"));
    g_string_append(s, ",\"toggle\":");
    json_texte(s, prop_texte(props, "toggle-type", ""));
    g_string_append_printf(s, ",\"enabled\":%s,\"visible\":%s,\"coche\":%d}", actif ? "true" : "false",
                           visible ? "true" : "false", coche);
  }
  GVariantIter it;
  GVariant *enfant;
  g_variant_iter_init(&it, enfants);
  while ((enfant = g_variant_iter_next_value(&it))) {
    /* Children come as an array of variants, so each one is a box to open before its (ia{sv}av)
       content can be unpacked. Both the box and the content are references to release. */
    GVariant *dedans = g_variant_get_variant(enfant);
    aplatir(dedans, profondeur + 1, s, premier);
    g_variant_unref(dedans);
    g_variant_unref(enfant);
  }
  g_variant_unref(props);
  g_variant_unref(enfants);
}

static void menu_lire(void) {
  GError *e = NULL;
  /* Parent 0 is the menu's root, depth -1 asks for the whole tree, and the empty name list asks
     for all properties. */
  GVariant *r = g_dbus_connection_call_sync(bus, item_service, item_menu, "com.canonical.dbusmenu", "GetLayout",
                                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(NULL, 0)),
                                            G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, DELAI_APPEL_MS, NULL, &e);
  GString *s = g_string_new("{\"evenement\":\"menu\",\"elements\":[");
  if (!r) {
    /* The opening of the menu answer is dropped, so that a failure still prints one complete JSON
       object. */
    g_string_free(s, TRUE);
    s = g_string_new("{\"evenement\":\"erreur\",\"message\":");
    json_texte(s, e->message);
    g_string_append_c(s, '}');
    g_error_free(e);
    sortir(s);
    return;
  }
  guint32 revision;
  GVariant *racine;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &racine);
  gboolean premier = TRUE;
  aplatir(racine, 0, s, &premier);
  g_string_append(s, "]}");
  g_variant_unref(racine);
  g_variant_unref(r);
  sortir(s);
}

/* Sends the click and waits for the reply, so "active" means that the item answered the call, not
   that the entry's action has finished. The id is one reported by menu_lire. */
static void activer(gint32 id) {
  GError *e = NULL;
  GVariant *r = g_dbus_connection_call_sync(
      bus, item_service, item_menu, "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), (guint32)0), NULL, G_DBUS_CALL_FLAGS_NONE, DELAI_APPEL_MS,
      NULL, &e);
  GString *s = g_string_new(NULL);
  if (r) {
    g_string_printf(s, "{\"evenement\":\"active\",\"id\":%d}", id);
    g_variant_unref(r);
  } else {
    g_string_append(s, "{\"evenement\":\"erreur\",\"message\":");
    json_texte(s, e->message);
    g_string_append_c(s, '}');
    g_error_free(e);
  }
  sortir(s);
}

static void appel(GDBusConnection *c, const gchar *envoyeur, const gchar *chemin_objet, const gchar *interface,
                  const gchar *methode, GVariant *params, GDBusMethodInvocation *inv, gpointer donnees) {
  (void)c; (void)chemin_objet; (void)interface; (void)donnees;
  if (g_strcmp0(methode, "RegisterStatusNotifierItem") == 0) {
    const gchar *quoi;
    g_variant_get(params, "(&s)", &quoi);
    /* The argument is either an object path on the caller's own connection or a bus name. "/a/b"
       sent by ":1.42" gives service ":1.42" and path "/a/b"; "org.x.Item" gives that service and
       the path "/StatusNotifierItem". Both are copied because quoi and envoyeur belong to the
       invocation, which the reply below gives up. */
    gchar *chemin = g_strdup(quoi[0] == '/' ? quoi : "/StatusNotifierItem");
    g_free(item_service);
    item_service = g_strdup(quoi[0] == '/' ? envoyeur : quoi);
    /* Answered before calling back: a program blocked in its registration call could not serve
       GetAll, and each side would wait for the other until the delay ran out. */
    g_dbus_method_invocation_return_value(inv, NULL);
    GError *e = NULL;
    GVariant *r = g_dbus_connection_call_sync(bus, item_service, chemin, "org.freedesktop.DBus.Properties",
                                              "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"),
                                              G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, DELAI_APPEL_MS, NULL, &e);
    GString *s = g_string_new("{\"evenement\":\"item\",\"service\":");
    json_texte(s, item_service);
    g_string_append(s, ",\"chemin\":");
    json_texte(s, chemin);
    if (r) {
      GVariant *props = g_variant_get_child_value(r, 0);
      const char *menu = NULL;
      g_variant_lookup(props, "Menu", "&o", &menu);
      g_free(item_menu);
      /* menu points into props, so it is copied before props is released. The fallback covers an
         item that gives no object path under "Menu". */
      item_menu = g_strdup(menu ? menu : "/MenuBar");
      g_string_append(s, ",\"id\":");
      json_texte(s, prop_texte(props, "Id", ""));
      g_string_append(s, ",\"titre\":");
      json_texte(s, prop_texte(props, "Title", ""));
      g_string_append(s, ",\"menu\":");
      json_texte(s, item_menu);
      g_variant_unref(props);
      g_variant_unref(r);
    } else {
      g_string_append(s, ",\"erreur\":");
      json_texte(s, e->message);
      g_error_free(e);
    }
    g_string_append_c(s, '}');
    sortir(s);
    g_free(chemin);
    g_dbus_connection_emit_signal(bus, NULL, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", item_service), NULL);
    return;
  }
  /* Registering a host lands here: it is acknowledged and changes nothing, as a host is always
     reported present. */
  g_dbus_method_invocation_return_value(inv, NULL);
}

static GVariant *propriete(GDBusConnection *c, const gchar *s, const gchar *o, const gchar *i, const gchar *nom,
                           GError **e, gpointer d) {
  (void)c; (void)s; (void)o; (void)i; (void)e; (void)d;
  if (g_strcmp0(nom, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(nom, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  const gchar *liste[] = {item_service, NULL};
  /* The remaining declared property is the item list: empty before the first registration, then
     holding just the latest item. */
  return g_variant_new_strv(item_service ? liste : NULL, item_service ? 1 : 0);
}

static gboolean commande(GIOChannel *canal, GIOCondition cond, gpointer d) {
  gchar *ligne = NULL;
  /* The scenario gone (standard input closed): the panel goes too. */
  if (!(cond & G_IO_IN) || g_io_channel_read_line(canal, &ligne, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(d);
    return G_SOURCE_REMOVE;
  }
  /* Removes the line ending, without which "menu" would not compare equal. It works in place, so
     ligne can still be freed. */
  g_strstrip(ligne);
  if (!item_service) {
    GString *s = g_string_new("{\"evenement\":\"erreur\",\"message\":\"aucun item\"}");
    sortir(s);
  } else if (strcmp(ligne, "menu") == 0) {
    menu_lire();
  } else if (strncmp(ligne, "activer ", 8) == 0) {
    /* Skips the 8 characters of "activer ", so "activer 12" clicks entry 12. */
    activer((gint32)g_ascii_strtoll(ligne + 8, NULL, 10));
  }
  g_free(ligne);
  return G_SOURCE_CONTINUE;
}

int main(void) {
  GError *e = NULL;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &e);
  if (!bus) {
    fprintf(stderr, "hote_sni : pas de bus de session (%s)\n", e->message);
    return 1;
  }
  GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(XML, NULL);
  static const GDBusInterfaceVTable table = {appel, propriete, NULL, {0}};
  /* The object is in place before the name is requested, so a program that reacts to the name
     appearing finds something to call. */
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &table, NULL, NULL, NULL);
  GVariant *r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, DELAI_APPEL_MS, NULL, &e);
  if (!r) {
    fprintf(stderr, "hote_sni : nom refusé (%s)\n", e->message);
    return 1;
  }
  g_variant_unref(r);
  /* Registrations that arrive between this line and the start of the loop wait in the main context
     and are dispatched once it runs. */
  fprintf(stdout, "{\"evenement\":\"pret\"}\n");
  fflush(stdout);
  GMainLoop *boucle = g_main_loop_new(NULL, FALSE);
  GIOChannel *canal = g_io_channel_unix_new(0);
  /* The loop is passed as user data so that commande can end it, which is how main gets to return. */
  g_io_add_watch(canal, G_IO_IN | G_IO_HUP | G_IO_ERR, commande, boucle);
  g_main_loop_run(boucle);
  return 0;
}

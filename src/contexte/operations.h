/*
 * Fixes the names by which pages reach the shell, in forms that have to agree: table rows, full
 * command keys and the program's bare command names. manifestes_construire walks the rows to make
 * an allow and a deny permission for each, and uses par_defaut to fill the default sets of the
 * shell's families. cle_operation joins a family and an operation at run time, while the cles
 * constants spell the same keys out as literals. Adding or renaming an operation therefore means
 * changing its row and its constant together.
 */
#pragma once
// Names of the operations of the shell's page interface and of its components,
// as pages call them: the command key of an operation is
// "plugin:<family>|<operation>" (for example "plugin:window|title"). The page-side
// interface script, the shell's dispatcher and the access table all use these
// names. The program's own commands are keyed by their bare names.
#include <string>
#include <string_view>

namespace kaldo {

// One row of either table below. The views point at string literals, which last for the whole run,
// so a row can be copied freely and owns no text.
struct OperationCoquille {
  std::string_view famille;
  // Spelled with underscores, as in the command key. The permission identifier swaps them for
  // hyphens, so is_enabled is granted as "allow-is-enabled" but called as "is_enabled".
  std::string_view nom;
  // manifestes_construire acts on this for the shell's families. It lists the components' default
  // sets by hand, so changing the flag on a component row does not alter what those sets hold.
  bool par_defaut;
};

// "plugin:" + family + "|" + operation.
inline std::string cle_operation(std::string_view famille, std::string_view nom) {
  // Nothing is checked or escaped: "window" and "title" give "plugin:window|title", and a part
  // holding a '|' would make the key ambiguous. No name in the two tables holds one.
  std::string r = "plugin:";
  r += famille;
  r += '|';
  r += nom;
  return r;
}

// Families of the shell's page interface, in manifest order; within a family,
// operations in byte order. `par_defaut`: in the family's default set, which
// both page rules open.
inline constexpr OperationCoquille operations_coquille[] = {
    {"app", "app_hide", false},
    {"app", "app_show", false},
    {"app", "bundle_type", true},
    {"app", "default_window_icon", false},
    {"app", "fetch_data_store_identifiers", false},
    {"app", "identifier", true},
    {"app", "name", true},
    {"app", "register_listener", true},
    {"app", "remove_data_store", false},
    {"app", "remove_listener", true},
    {"app", "set_app_theme", false},
    {"app", "set_dock_visibility", false},
    {"app", "supports_multiple_windows", true},
    {"app", "toolkit_version", true},
    {"app", "version", true},
    {"event", "emit", true},
    {"event", "emit_to", true},
    {"event", "listen", true},
    {"event", "unlisten", true},
    {"image", "from_bytes", true},
    {"image", "from_path", true},
    {"image", "new", true},
    {"image", "rgba", true},
    {"image", "size", true},
    {"menu", "append", true},
    {"menu", "create_default", true},
    {"menu", "get", true},
    {"menu", "insert", true},
    {"menu", "is_checked", true},
    {"menu", "is_enabled", true},
    {"menu", "items", true},
    {"menu", "new", true},
    {"menu", "popup", true},
    {"menu", "prepend", true},
    {"menu", "remove", true},
    {"menu", "remove_at", true},
    {"menu", "set_accelerator", true},
    {"menu", "set_as_app_menu", true},
    {"menu", "set_as_help_menu", true},
    {"menu", "set_as_window_menu", true},
    {"menu", "set_as_windows_menu", true},
    {"menu", "set_checked", true},
    {"menu", "set_enabled", true},
    {"menu", "set_icon", true},
    {"menu", "set_text", true},
    {"menu", "text", true},
    {"path", "basename", true},
    {"path", "dirname", true},
    {"path", "extname", true},
    {"path", "is_absolute", true},
    {"path", "join", true},
    {"path", "normalize", true},
    {"path", "resolve", true},
    {"path", "resolve_directory", true},
    {"resources", "close", true},
    {"tray", "get_by_id", true},
    {"tray", "new", true},
    {"tray", "remove_by_id", true},
    {"tray", "set_icon", true},
    {"tray", "set_icon_as_template", true},
    {"tray", "set_icon_with_as_template", true},
    {"tray", "set_menu", true},
    {"tray", "set_show_menu_on_left_click", true},
    {"tray", "set_temp_dir_path", true},
    {"tray", "set_title", true},
    {"tray", "set_tooltip", true},
    {"tray", "set_visible", true},
    {"webview", "clear_all_browsing_data", false},
    {"webview", "create_webview", false},
    {"webview", "create_webview_window", false},
    {"webview", "get_all_webviews", true},
    {"webview", "internal_toggle_devtools", true},
    {"webview", "print", false},
    {"webview", "reparent", false},
    {"webview", "set_webview_auto_resize", false},
    {"webview", "set_webview_background_color", false},
    {"webview", "set_webview_focus", false},
    {"webview", "set_webview_position", false},
    {"webview", "set_webview_size", false},
    {"webview", "set_webview_zoom", false},
    {"webview", "webview_close", false},
    {"webview", "webview_hide", false},
    {"webview", "webview_position", true},
    {"webview", "webview_show", false},
    {"webview", "webview_size", true},
    {"window", "activity_name", true},
    {"window", "available_monitors", true},
    {"window", "center", false},
    {"window", "close", false},
    {"window", "create", false},
    {"window", "current_monitor", true},
    {"window", "cursor_position", true},
    {"window", "destroy", false},
    {"window", "get_all_windows", true},
    {"window", "hide", false},
    {"window", "inner_position", true},
    {"window", "inner_size", true},
    {"window", "internal_toggle_maximize", true},
    {"window", "is_always_on_top", true},
    {"window", "is_closable", true},
    {"window", "is_decorated", true},
    {"window", "is_enabled", true},
    {"window", "is_focused", true},
    {"window", "is_fullscreen", true},
    {"window", "is_maximizable", true},
    {"window", "is_maximized", true},
    {"window", "is_minimizable", true},
    {"window", "is_minimized", true},
    {"window", "is_resizable", true},
    {"window", "is_visible", true},
    {"window", "maximize", false},
    {"window", "minimize", false},
    {"window", "monitor_from_point", true},
    {"window", "outer_position", true},
    {"window", "outer_size", true},
    {"window", "primary_monitor", true},
    {"window", "request_user_attention", false},
    {"window", "scale_factor", true},
    {"window", "scene_identifier", true},
    {"window", "set_always_on_bottom", false},
    {"window", "set_always_on_top", false},
    {"window", "set_background_color", false},
    {"window", "set_badge_count", false},
    {"window", "set_badge_label", false},
    {"window", "set_closable", false},
    {"window", "set_content_protected", false},
    {"window", "set_cursor_grab", false},
    {"window", "set_cursor_icon", false},
    {"window", "set_cursor_position", false},
    {"window", "set_cursor_visible", false},
    {"window", "set_decorations", false},
    {"window", "set_effects", false},
    {"window", "set_enabled", false},
    {"window", "set_focus", false},
    {"window", "set_focusable", false},
    {"window", "set_fullscreen", false},
    {"window", "set_icon", false},
    {"window", "set_ignore_cursor_events", false},
    {"window", "set_max_size", false},
    {"window", "set_maximizable", false},
    {"window", "set_min_size", false},
    {"window", "set_minimizable", false},
    {"window", "set_overlay_icon", false},
    {"window", "set_position", false},
    {"window", "set_progress_bar", false},
    {"window", "set_resizable", false},
    {"window", "set_shadow", false},
    {"window", "set_simple_fullscreen", false},
    {"window", "set_size", false},
    {"window", "set_size_constraints", false},
    {"window", "set_skip_taskbar", false},
    {"window", "set_theme", false},
    {"window", "set_title", false},
    {"window", "set_title_bar_style", false},
    {"window", "set_visible_on_all_workspaces", false},
    {"window", "show", false},
    {"window", "start_dragging", false},
    {"window", "start_resize_dragging", false},
    {"window", "theme", true},
    {"window", "title", true},
    {"window", "toggle_maximize", false},
    {"window", "unmaximize", false},
    {"window", "unminimize", false},
};

// Operations of the components that the start routine registers.
inline constexpr OperationCoquille operations_composants[] = {
    {"autostart", "disable", true},
    {"autostart", "enable", true},
    {"autostart", "is_enabled", true},
    {"dialog", "message", true},
    {"dialog", "open", true},
    {"dialog", "save", true},
    {"updater", "check", true},
    {"updater", "download", true},
    {"updater", "download_and_install", true},
    {"updater", "install", true},
};

// Command keys, one constant per operation: "plugin:<family>|<operation>".
namespace cles {
// Constant names join family and operation with '_', because ':' and '|' cannot stand in an
// identifier. The family stays in front even when the operation repeats it, so family "app" with
// operation "app_hide" gives app_app_hide. The value has to equal cle_operation("app", "app_hide")
// byte for byte, or a lookup by one form would miss an entry stored under the other.
inline constexpr std::string_view app_app_hide = "plugin:app|app_hide";
inline constexpr std::string_view app_app_show = "plugin:app|app_show";
// Unlike the two keys above, this one has a row marked true, so "allow-bundle-type" goes into the
// default set of "core:app". The hide and show operations have permissions too, but that set does
// not name them.
inline constexpr std::string_view app_bundle_type = "plugin:app|bundle_type";
inline constexpr std::string_view app_default_window_icon = "plugin:app|default_window_icon";
// Outside the default set, like remove_data_store below. Each has a permission of its own, here
// "allow-fetch-data-store-identifiers", so granting the listing does not grant the removal.
inline constexpr std::string_view app_fetch_data_store_identifiers = "plugin:app|fetch_data_store_identifiers";
inline constexpr std::string_view app_identifier = "plugin:app|identifier";
inline constexpr std::string_view app_name = "plugin:app|name";
// Registering and removing a listener are two operations with two permissions, and both are in the
// default set. Keep their flags alike, or a page could hold a listener that it has no right to
// remove.
inline constexpr std::string_view app_register_listener = "plugin:app|register_listener";
inline constexpr std::string_view app_remove_data_store = "plugin:app|remove_data_store";
inline constexpr std::string_view app_remove_listener = "plugin:app|remove_listener";
// The two set_ operations of this family are outside its default set, while the queries for
// identifier, name and version are inside it.
inline constexpr std::string_view app_set_app_theme = "plugin:app|set_app_theme";
inline constexpr std::string_view app_set_dock_visibility = "plugin:app|set_dock_visibility";
inline constexpr std::string_view app_supports_multiple_windows = "plugin:app|supports_multiple_windows";
inline constexpr std::string_view app_toolkit_version = "plugin:app|toolkit_version";
inline constexpr std::string_view app_version = "plugin:app|version";
// The event family is in its default set as a whole. emit and emit_to are still separate commands:
// "deny-emit" lists the operation "emit" and says nothing of "emit_to", so refusing both takes
// both deny permissions.
inline constexpr std::string_view event_emit = "plugin:event|emit";
inline constexpr std::string_view event_emit_to = "plugin:event|emit_to";
inline constexpr std::string_view event_listen = "plugin:event|listen";
inline constexpr std::string_view event_unlisten = "plugin:event|unlisten";
// All the image operations are in the family's default set, from_path as well as from_bytes.
// Narrowing that set means changing par_defaut in the row, not this constant.
inline constexpr std::string_view image_from_bytes = "plugin:image|from_bytes";
inline constexpr std::string_view image_from_path = "plugin:image|from_path";
// "new" also exists in the menu and tray families, and all three give the identifier "allow-new".
// The manifest key ("core:image", "core:menu", "core:tray") tells the permissions apart, and the
// family part tells the commands apart.
inline constexpr std::string_view image_new = "plugin:image|new";
inline constexpr std::string_view image_rgba = "plugin:image|rgba";
inline constexpr std::string_view image_size = "plugin:image|size";
// Every menu operation is in the default set, those that alter a menu as well as those that read
// it. A rule that should give reading alone would have to name single permissions, such as
// "allow-items" or "allow-text", in place of the set.
inline constexpr std::string_view menu_append = "plugin:menu|append";
inline constexpr std::string_view menu_create_default = "plugin:menu|create_default";
inline constexpr std::string_view menu_get = "plugin:menu|get";
inline constexpr std::string_view menu_insert = "plugin:menu|insert";
inline constexpr std::string_view menu_is_checked = "plugin:menu|is_checked";
// The operation is_enabled occurs in three families: menu, window and autostart. A bare
// "is_enabled" is therefore not enough to find a command; the key needs its family.
inline constexpr std::string_view menu_is_enabled = "plugin:menu|is_enabled";
inline constexpr std::string_view menu_items = "plugin:menu|items";
inline constexpr std::string_view menu_new = "plugin:menu|new";
inline constexpr std::string_view menu_popup = "plugin:menu|popup";
inline constexpr std::string_view menu_prepend = "plugin:menu|prepend";
// This key is the beginning of the next one, "plugin:menu|remove_at". Compare keys whole: a test
// by prefix would take the second for the first.
inline constexpr std::string_view menu_remove = "plugin:menu|remove";
inline constexpr std::string_view menu_remove_at = "plugin:menu|remove_at";
inline constexpr std::string_view menu_set_accelerator = "plugin:menu|set_accelerator";
inline constexpr std::string_view menu_set_as_app_menu = "plugin:menu|set_as_app_menu";
inline constexpr std::string_view menu_set_as_help_menu = "plugin:menu|set_as_help_menu";
// This name and the next differ by a single letter, window against windows, and both are real
// operations with their own permissions. A slip between them still compiles, since both constants
// exist.
inline constexpr std::string_view menu_set_as_window_menu = "plugin:menu|set_as_window_menu";
inline constexpr std::string_view menu_set_as_windows_menu = "plugin:menu|set_as_windows_menu";
inline constexpr std::string_view menu_set_checked = "plugin:menu|set_checked";
inline constexpr std::string_view menu_set_enabled = "plugin:menu|set_enabled";
// set_icon is shared by menu, tray and window, but not with the same standing: it is in the
// default set of the first two and outside that of window.
inline constexpr std::string_view menu_set_icon = "plugin:menu|set_icon";
inline constexpr std::string_view menu_set_text = "plugin:menu|set_text";
inline constexpr std::string_view menu_text = "plugin:menu|text";
// The whole path family is in its default set. These operations are commands like the others, so
// each call needs its own permission: join and normalize are granted separately although both
// belong to one family.
inline constexpr std::string_view path_basename = "plugin:path|basename";
inline constexpr std::string_view path_dirname = "plugin:path|dirname";
inline constexpr std::string_view path_extname = "plugin:path|extname";
inline constexpr std::string_view path_is_absolute = "plugin:path|is_absolute";
inline constexpr std::string_view path_join = "plugin:path|join";
inline constexpr std::string_view path_normalize = "plugin:path|normalize";
// resolve and resolve_directory are distinct commands, the first key being a prefix of the second.
// "allow-resolve" holds the operation "resolve" alone.
inline constexpr std::string_view path_resolve = "plugin:path|resolve";
inline constexpr std::string_view path_resolve_directory = "plugin:path|resolve_directory";
// The only operation of its family, and in the default set. Window also has a "close", which is
// outside its default set, so the family part decides which of the two a grant concerns.
inline constexpr std::string_view resources_close = "plugin:resources|close";
// The tray family is wholly in its default set, creation and removal included. The manifest for it
// is made at its first row, and later rows add their permissions to the same one.
inline constexpr std::string_view tray_get_by_id = "plugin:tray|get_by_id";
inline constexpr std::string_view tray_new = "plugin:tray|new";
inline constexpr std::string_view tray_remove_by_id = "plugin:tray|remove_by_id";
// Three keys start with this text: set_icon itself, set_icon_as_template and
// set_icon_with_as_template. Each has its own pair of permissions, so "deny-set-icon" does not
// list the other two.
inline constexpr std::string_view tray_set_icon = "plugin:tray|set_icon";
inline constexpr std::string_view tray_set_icon_as_template = "plugin:tray|set_icon_as_template";
inline constexpr std::string_view tray_set_icon_with_as_template = "plugin:tray|set_icon_with_as_template";
inline constexpr std::string_view tray_set_menu = "plugin:tray|set_menu";
inline constexpr std::string_view tray_set_show_menu_on_left_click = "plugin:tray|set_show_menu_on_left_click";
inline constexpr std::string_view tray_set_temp_dir_path = "plugin:tray|set_temp_dir_path";
inline constexpr std::string_view tray_set_title = "plugin:tray|set_title";
// The operation is one word after "set_", so the permission reads "allow-set-tooltip"; hyphens
// appear only where the operation has underscores.
inline constexpr std::string_view tray_set_tooltip = "plugin:tray|set_tooltip";
inline constexpr std::string_view tray_set_visible = "plugin:tray|set_visible";
// Most of the webview family is outside its default set. That set holds get_all_webviews,
// internal_toggle_devtools, webview_position and webview_size; the other rows are marked false and
// need a grant by name.
inline constexpr std::string_view webview_clear_all_browsing_data = "plugin:webview|clear_all_browsing_data";
inline constexpr std::string_view webview_create_webview = "plugin:webview|create_webview";
// Not the same command as "plugin:window|create" or as create_webview above. The three carry
// separate permissions in two manifests, and none of them is in a default set.
inline constexpr std::string_view webview_create_webview_window = "plugin:webview|create_webview_window";
inline constexpr std::string_view webview_get_all_webviews = "plugin:webview|get_all_webviews";
inline constexpr std::string_view webview_internal_toggle_devtools = "plugin:webview|internal_toggle_devtools";
inline constexpr std::string_view webview_print = "plugin:webview|print";
inline constexpr std::string_view webview_reparent = "plugin:webview|reparent";
// The operations from here to set_webview_zoom carry the word webview themselves, so it appears
// twice in the constant and once on each side of the '|' in the key. Dropping it from the
// operation part would give a key that matches no row.
inline constexpr std::string_view webview_set_webview_auto_resize = "plugin:webview|set_webview_auto_resize";
inline constexpr std::string_view webview_set_webview_background_color = "plugin:webview|set_webview_background_color";
inline constexpr std::string_view webview_set_webview_focus = "plugin:webview|set_webview_focus";
inline constexpr std::string_view webview_set_webview_position = "plugin:webview|set_webview_position";
inline constexpr std::string_view webview_set_webview_size = "plugin:webview|set_webview_size";
inline constexpr std::string_view webview_set_webview_zoom = "plugin:webview|set_webview_zoom";
// Family "webview" and operation "webview_close". The permission is built from the operation
// alone, which makes it "allow-webview-close" in the manifest "core:webview".
inline constexpr std::string_view webview_webview_close = "plugin:webview|webview_close";
inline constexpr std::string_view webview_webview_hide = "plugin:webview|webview_hide";
// Reading the position is in the default set, while set_webview_position is not. The same split
// holds for webview_size and set_webview_size.
inline constexpr std::string_view webview_webview_position = "plugin:webview|webview_position";
inline constexpr std::string_view webview_webview_show = "plugin:webview|webview_show";
inline constexpr std::string_view webview_webview_size = "plugin:webview|webview_size";
// The window family divides largely into questions, which are in the default set, and actions,
// which are not. The exception is internal_toggle_maximize, an action whose row is marked true.
inline constexpr std::string_view window_activity_name = "plugin:window|activity_name";
inline constexpr std::string_view window_available_monitors = "plugin:window|available_monitors";
inline constexpr std::string_view window_center = "plugin:window|center";
// close and destroy are separate commands, both outside the default set. A rule that grants
// "allow-close" does not thereby grant "allow-destroy".
inline constexpr std::string_view window_close = "plugin:window|close";
inline constexpr std::string_view window_create = "plugin:window|create";
inline constexpr std::string_view window_current_monitor = "plugin:window|current_monitor";
inline constexpr std::string_view window_cursor_position = "plugin:window|cursor_position";
inline constexpr std::string_view window_destroy = "plugin:window|destroy";
inline constexpr std::string_view window_get_all_windows = "plugin:window|get_all_windows";
inline constexpr std::string_view window_hide = "plugin:window|hide";
inline constexpr std::string_view window_inner_position = "plugin:window|inner_position";
inline constexpr std::string_view window_inner_size = "plugin:window|inner_size";
// In the default set, whereas the plain toggle_maximize further down is not. The two keys must not
// be merged or swapped: doing so would change which of them a rule naming the default set opens.
inline constexpr std::string_view window_internal_toggle_maximize = "plugin:window|internal_toggle_maximize";
// Every is_ operation of the window family is in its default set. A new one needs par_defaut set
// to true in its row to follow the same pattern.
inline constexpr std::string_view window_is_always_on_top = "plugin:window|is_always_on_top";
inline constexpr std::string_view window_is_closable = "plugin:window|is_closable";
inline constexpr std::string_view window_is_decorated = "plugin:window|is_decorated";
inline constexpr std::string_view window_is_enabled = "plugin:window|is_enabled";
inline constexpr std::string_view window_is_focused = "plugin:window|is_focused";
inline constexpr std::string_view window_is_fullscreen = "plugin:window|is_fullscreen";
inline constexpr std::string_view window_is_maximizable = "plugin:window|is_maximizable";
inline constexpr std::string_view window_is_maximized = "plugin:window|is_maximized";
inline constexpr std::string_view window_is_minimizable = "plugin:window|is_minimizable";
inline constexpr std::string_view window_is_minimized = "plugin:window|is_minimized";
inline constexpr std::string_view window_is_resizable = "plugin:window|is_resizable";
inline constexpr std::string_view window_is_visible = "plugin:window|is_visible";
// maximize and minimize are outside the default set, and so are their opposites unmaximize and
// unminimize. All four permissions have to be named for a page that may go both ways.
inline constexpr std::string_view window_maximize = "plugin:window|maximize";
inline constexpr std::string_view window_minimize = "plugin:window|minimize";
// This query stays in the default set although it stands among actions: the order is by bytes, not
// by standing, so par_defaut has to be read row by row.
inline constexpr std::string_view window_monitor_from_point = "plugin:window|monitor_from_point";
inline constexpr std::string_view window_outer_position = "plugin:window|outer_position";
inline constexpr std::string_view window_outer_size = "plugin:window|outer_size";
inline constexpr std::string_view window_primary_monitor = "plugin:window|primary_monitor";
inline constexpr std::string_view window_request_user_attention = "plugin:window|request_user_attention";
inline constexpr std::string_view window_scale_factor = "plugin:window|scale_factor";
inline constexpr std::string_view window_scene_identifier = "plugin:window|scene_identifier";
// From here to set_visible_on_all_workspaces, each window set_ operation is marked false, so the
// default set of this family changes none of these properties.
inline constexpr std::string_view window_set_always_on_bottom = "plugin:window|set_always_on_bottom";
inline constexpr std::string_view window_set_always_on_top = "plugin:window|set_always_on_top";
inline constexpr std::string_view window_set_background_color = "plugin:window|set_background_color";
inline constexpr std::string_view window_set_badge_count = "plugin:window|set_badge_count";
inline constexpr std::string_view window_set_badge_label = "plugin:window|set_badge_label";
inline constexpr std::string_view window_set_closable = "plugin:window|set_closable";
inline constexpr std::string_view window_set_content_protected = "plugin:window|set_content_protected";
inline constexpr std::string_view window_set_cursor_grab = "plugin:window|set_cursor_grab";
inline constexpr std::string_view window_set_cursor_icon = "plugin:window|set_cursor_icon";
// The counterpart cursor_position is in the default set and this one is not. Their identifiers,
// "allow-cursor-position" and "allow-set-cursor-position", differ only by the inserted "set-".
inline constexpr std::string_view window_set_cursor_position = "plugin:window|set_cursor_position";
inline constexpr std::string_view window_set_cursor_visible = "plugin:window|set_cursor_visible";
inline constexpr std::string_view window_set_decorations = "plugin:window|set_decorations";
inline constexpr std::string_view window_set_effects = "plugin:window|set_effects";
inline constexpr std::string_view window_set_enabled = "plugin:window|set_enabled";
inline constexpr std::string_view window_set_focus = "plugin:window|set_focus";
inline constexpr std::string_view window_set_focusable = "plugin:window|set_focusable";
inline constexpr std::string_view window_set_fullscreen = "plugin:window|set_fullscreen";
inline constexpr std::string_view window_set_icon = "plugin:window|set_icon";
inline constexpr std::string_view window_set_ignore_cursor_events = "plugin:window|set_ignore_cursor_events";
inline constexpr std::string_view window_set_max_size = "plugin:window|set_max_size";
inline constexpr std::string_view window_set_maximizable = "plugin:window|set_maximizable";
inline constexpr std::string_view window_set_min_size = "plugin:window|set_min_size";
inline constexpr std::string_view window_set_minimizable = "plugin:window|set_minimizable";
inline constexpr std::string_view window_set_overlay_icon = "plugin:window|set_overlay_icon";
inline constexpr std::string_view window_set_position = "plugin:window|set_position";
inline constexpr std::string_view window_set_progress_bar = "plugin:window|set_progress_bar";
inline constexpr std::string_view window_set_resizable = "plugin:window|set_resizable";
inline constexpr std::string_view window_set_shadow = "plugin:window|set_shadow";
inline constexpr std::string_view window_set_simple_fullscreen = "plugin:window|set_simple_fullscreen";
// A prefix of the next key, "plugin:window|set_size_constraints". set_min_size and set_max_size
// are further commands, so fixing size and limits can take up to four separate grants.
inline constexpr std::string_view window_set_size = "plugin:window|set_size";
inline constexpr std::string_view window_set_size_constraints = "plugin:window|set_size_constraints";
inline constexpr std::string_view window_set_skip_taskbar = "plugin:window|set_skip_taskbar";
inline constexpr std::string_view window_set_theme = "plugin:window|set_theme";
inline constexpr std::string_view window_set_title = "plugin:window|set_title";
inline constexpr std::string_view window_set_title_bar_style = "plugin:window|set_title_bar_style";
inline constexpr std::string_view window_set_visible_on_all_workspaces = "plugin:window|set_visible_on_all_workspaces";
inline constexpr std::string_view window_show = "plugin:window|show";
inline constexpr std::string_view window_start_dragging = "plugin:window|start_dragging";
inline constexpr std::string_view window_start_resize_dragging = "plugin:window|start_resize_dragging";
// theme and title are queries in the default set; set_theme and set_title are outside it. Granting
// the set lets a page read both values without changing them.
inline constexpr std::string_view window_theme = "plugin:window|theme";
inline constexpr std::string_view window_title = "plugin:window|title";
inline constexpr std::string_view window_toggle_maximize = "plugin:window|toggle_maximize";
inline constexpr std::string_view window_unmaximize = "plugin:window|unmaximize";
inline constexpr std::string_view window_unminimize = "plugin:window|unminimize";
// The component keys start here. They have the same form as the shell's, but their manifests are
// named "autostart", "dialog" and "updater" without a "core:" prefix, which cle_commande leaves as
// they are.
inline constexpr std::string_view autostart_disable = "plugin:autostart|disable";
inline constexpr std::string_view autostart_enable = "plugin:autostart|enable";
inline constexpr std::string_view autostart_is_enabled = "plugin:autostart|is_enabled";
// "allow-ask" and "allow-confirm" lead to this same key, because the dialog manifest gives both of
// them the operation "message". There is no key for ask or confirm.
inline constexpr std::string_view dialog_message = "plugin:dialog|message";
inline constexpr std::string_view dialog_open = "plugin:dialog|open";
inline constexpr std::string_view dialog_save = "plugin:dialog|save";
inline constexpr std::string_view updater_check = "plugin:updater|check";
inline constexpr std::string_view updater_download = "plugin:updater|download";
// A command of its own, not a combination of its two neighbours: holding "allow-download" and
// "allow-install" does not include "allow-download-and-install". The updater's default set names
// all three, together with "allow-check".
inline constexpr std::string_view updater_download_and_install = "plugin:updater|download_and_install";
inline constexpr std::string_view updater_install = "plugin:updater|install";
}  // namespace cles

// The program's own commands, in byte order.
inline constexpr std::string_view commandes_propres[] = {
    "barre_calibre",     "bureau_appairer",  "bureau_whatsapp",
    "get_shop_config",   "maj_redemarrer",   "onglet_activer",
    "onglet_fermer",     "onglet_fermer_actif", "onglet_nouveau",
    "onglet_ouvrir_url", "onglet_titre",     "onglet_whatsapp_basculer",
    "onglets_etat",      "open_config_screen", "save_shop_config",
    "version_app",       "wa_deconnecter",   "wa_envoyer_test",
    "wa_etat",           "wa_evenement",     "wa_journal",
    "wa_reprendre",
};

}  // namespace kaldo

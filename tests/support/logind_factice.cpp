// The stand-in logind (see logind_factice.h).
#include "support/logind_factice.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

// Starts a dbus-daemon in a temporary folder, points DBUS_SYSTEM_BUS_ADDRESS at it, then runs a
// D-Bus service on a thread with its own GLib context. The constructor waits for that thread to
// report whether it owns the name. The handler runs on the service thread and the accessors on the
// test's thread; they meet in the call and descriptor lists, under one mutex. A lock is a pipe
// whose reading end stays here, so end of file shows that the caller has let go.
extern char** environ;

namespace kaldo {

namespace {

const char* const INTERFACE_XML =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
    "</interface></node>";

}  // namespace

// `refuser` is set before the thread starts, so the handler reads it without the mutex;
// `connexion` is used by the service thread alone.
struct LogindFactice::Interne {
  bool refuser = false;
  pid_t demon = -1;
  std::filesystem::path dossier;
  std::optional<std::string> ancienne_adresse;
  GMainContext* contexte = nullptr;
  GMainLoop* boucle = nullptr;
  GDBusConnection* connexion = nullptr;
  std::thread fil;
  bool pret = false;

  // Guards `appels` and `lectures`, which the handler fills while the test reads them.
  mutable std::mutex m;
  std::vector<std::vector<std::string>> appels;
  std::vector<int> lectures;  // our end of each lock's pipe

  static void appel(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* methode,
                    GVariant* parametres, GDBusMethodInvocation* invocation, gpointer moi) {
    auto* i = static_cast<Interne*>(moi);
    if (g_strcmp0(methode, "Inhibit") != 0) return;
    const gchar *quoi, *qui, *pourquoi, *mode;
    // The & formats lend pointers into `parametres`; the strings stored below are copies that
    // outlive the call.
    g_variant_get(parametres, "(&s&s&s&s)", &quoi, &qui, &pourquoi, &mode);
    {
      std::lock_guard<std::mutex> g(i->m);
      // Recorded before the refusal, so a refused call shows in `appels` though it adds nothing to
      // `lectures`.
      i->appels.push_back({quoi, qui, pourquoi, mode});
    }
    if (i->refuser) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "Permission denied");
      return;
    }
    int p[2];
    if (pipe(p) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
      return;
    }
    GUnixFDList* fds = g_unix_fd_list_new();
    gint index = g_unix_fd_list_append(fds, p[1], nullptr);
    // The list holds its own duplicate of the descriptor. Left open, this one would keep the pipe
    // from ever reaching end of file.
    close(p[1]);
    {
      std::lock_guard<std::mutex> g(i->m);
      // Stored before the reply goes out, so a caller that has its lock can already be asked about
      // by index.
      i->lectures.push_back(p[0]);
    }
    // The "h" value is the position in the descriptor list, not the descriptor number.
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), fds);
    g_object_unref(fds);
  }

  bool demarrer_demon() {
    // The process id and this object's address keep apart the folders of objects alive at the same
    // time.
    dossier = std::filesystem::temp_directory_path() / ("kaldo-logind-" + std::to_string(getpid()) + "-" +
                                                         std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dossier);
    std::string adresse = "unix:path=" + (dossier / "bus").string();
    int sortie[2];
    if (pipe(sortie) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sortie[1], 1);
    posix_spawn_file_actions_addclose(&actions, sortie[0]);
    std::string arg_adresse = "--address=" + adresse;
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address", arg_adresse.c_str(), nullptr};
    int r = posix_spawnp(&demon, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With our copy of the writing end closed, a daemon that dies early gives end of file below
    // instead of a full wait.
    close(sortie[1]);
    if (r != 0) {
      close(sortie[0]);
      demon = -1;
      return false;
    }
    // The daemon prints its address once it listens.
    std::string lu;
    char c;
    // The five seconds apply to each byte awaited, not to the whole address.
    pollfd pf{sortie[0], POLLIN, 0};
    while (poll(&pf, 1, 5000) > 0 && read(sortie[0], &c, 1) == 1 && c != '\n') lu += c;
    close(sortie[0]);
    if (lu.empty()) return false;
    if (const char* a = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) ancienne_adresse = a;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", lu.c_str(), 1);
    return true;
  }

  // On the service's own thread, whose context runs the calls.
  bool servir() {
    GError* e = nullptr;
    gchar* adresse = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &e);
    if (!adresse) return false;
    // A connection of its own, not the shared one g_bus_get would give to other code in this
    // process.
    connexion = g_dbus_connection_new_for_address_sync(
        adresse,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    g_free(adresse);
    if (!connexion) {
      g_clear_error(&e);
      return false;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(INTERFACE_XML, nullptr);
    static const GDBusInterfaceVTable table = {appel, nullptr, nullptr, {}};
    // Calls are dispatched in the context that is the thread's default at this moment, hence the
    // push before `servir`. The object is registered before the name is requested, so whoever
    // finds the name finds the object too.
    guint id = g_dbus_connection_register_object(connexion, "/org/freedesktop/login1", info->interfaces[0], &table,
                                                 this, nullptr, &e);
    g_dbus_node_info_unref(info);
    if (!id) {
      g_clear_error(&e);
      return false;
    }
    GVariant* r = g_dbus_connection_call_sync(connexion, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!r) {
      g_clear_error(&e);
      return false;
    }
    guint32 reponse = 0;
    g_variant_get(r, "(u)", &reponse);
    g_variant_unref(r);
    return reponse == 1;  // primary owner
  }
};

LogindFactice::LogindFactice(bool refuser) : i_(std::make_unique<Interne>()) {
  i_->refuser = refuser;
  // Without a daemon there is no loop and no thread, and `pret` stays false.
  if (!i_->demarrer_demon()) return;
  i_->contexte = g_main_context_new();
  i_->boucle = g_main_loop_new(i_->contexte, FALSE);
  std::promise<bool> pret;
  auto futur = pret.get_future();
  i_->fil = std::thread([i = i_.get(), &pret] {
    g_main_context_push_thread_default(i->contexte);
    pret.set_value(i->servir());
    g_main_loop_run(i->boucle);
    // The connection may exist even when `servir` failed later, at the registration or the name.
    if (i->connexion) {
      g_dbus_connection_close_sync(i->connexion, nullptr, nullptr);
      g_object_unref(i->connexion);
    }
    g_main_context_pop_thread_default(i->contexte);
  });
  i_->pret = futur.get();
}

LogindFactice::~LogindFactice() {
  if (i_->boucle) {
    g_main_loop_quit(i_->boucle);
    // The thread uses a raw pointer to `i_`, so it must end before the members go. After the join
    // no handler runs, and `lectures` is read below without the mutex.
    if (i_->fil.joinable()) i_->fil.join();
    g_main_loop_unref(i_->boucle);
    g_main_context_unref(i_->contexte);
  }
  if (i_->demon > 0) {
    kill(i_->demon, SIGTERM);
    // Reaps the daemon, which would otherwise remain a zombie of the test process.
    waitpid(i_->demon, nullptr, 0);
  }
  for (int fd : i_->lectures) close(fd);
  if (i_->ancienne_adresse) setenv("DBUS_SYSTEM_BUS_ADDRESS", i_->ancienne_adresse->c_str(), 1);
  else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  if (!i_->dossier.empty()) std::filesystem::remove_all(i_->dossier, ec);
}

bool LogindFactice::pret() const { return i_->pret; }

std::vector<std::vector<std::string>> LogindFactice::appels() const {
  std::lock_guard<std::mutex> g(i_->m);
  return i_->appels;
}

// A wait of 0 ms makes poll look once and return.
bool LogindFactice::tenu(size_t i) const { return !relache(i, 0); }

bool LogindFactice::relache(size_t i, int ms) const {
  int fd;
  {
    // Released before the poll, so a long wait does not block the handler.
    std::lock_guard<std::mutex> g(i_->m);
    if (i >= i_->lectures.size()) return false;
    fd = i_->lectures[i];
  }
  pollfd pf{fd, POLLIN, 0};
  // A closed writing end is reported as POLLHUP even though only POLLIN is asked for; 0 means the
  // time ran out with the lock still held.
  if (poll(&pf, 1, ms) <= 0) return false;
  char c;
  return read(fd, &c, 1) == 0;  // end of file: every writing end is closed
}

}  // namespace kaldo

#pragma once
// Test peers: a certificate authority made for the test run (openssl CLI) and
// node processes serving on 127.0.0.1, killed when the test ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kaldo::essai {

inline std::string lire_fichier(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::filesystem::path dossier_temporaire(const std::string& prefixe) {
  std::string modele = (std::filesystem::temp_directory_path() / (prefixe + "-XXXXXX")).string();
  if (!mkdtemp(modele.data())) throw std::runtime_error("mkdtemp");
  return modele;
}

// A CA and a server certificate for 127.0.0.1 and localhost, made once per
// test process.
struct AutoriteTest {
  std::filesystem::path dossier;
  std::string ca_pem;
  std::filesystem::path cle_serveur, cert_serveur, ca_cert;

  static const AutoriteTest& instance() {
    static AutoriteTest a = creer();
    return a;
  }

 private:
  static AutoriteTest creer() {
    AutoriteTest a;
    a.dossier = dossier_temporaire("kaldo-ca");
    auto d = a.dossier.string();
    std::ofstream(a.dossier / "ext.cnf")
        << "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"
           "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
    std::string cmd =
        "(cd '" + d + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj '/CN=KALDO test CA' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign && "
        "openssl req -newkey rsa:2048 -nodes -keyout serveur.key -out serveur.csr -subj '/CN=127.0.0.1' && "
        "openssl x509 -req -in serveur.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out serveur.pem "
        "-days 2 -extfile ext.cnf";
    cmd += ") >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl a échoué");
    a.ca_cert = a.dossier / "ca.pem";
    a.cle_serveur = a.dossier / "serveur.key";
    a.cert_serveur = a.dossier / "serveur.pem";
    a.ca_pem = lire_fichier(a.ca_cert);
    return a;
  }
};

// The first executable `nom` in PATH, or "".
inline std::string chercher_dans_path(const std::string& nom) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dossier;
  while (std::getline(ss, dossier, ':')) {
    if (dossier.empty()) continue;
    std::string chemin = dossier + "/" + nom;
    if (access(chemin.c_str(), X_OK) == 0) return chemin;
  }
  return "";
}

// How long a node peer may take to say it listens: well under a second on a
// quiet machine, far longer on one whose cores are all busy with other work.
// The bound only stops a test whose peer never starts.
inline constexpr int DEMARRAGE_NODE_MS = 120'000;

// A node process; its standard output is read line by line. Killed (and
// reaped) on destruction.
class ProcessusNode {
 public:
  // The child gets SIGKILL when the thread that made it ends, so a test that
  // aborts or is killed never leaves a server behind (one that did held
  // ctest's output open until its time-out). Make it from a thread that
  // outlives it: the test's own.
  ProcessusNode(const std::string& script, std::vector<std::string> args) {
    std::string programme = chercher_dans_path("node");
    if (programme.empty()) throw std::runtime_error("node introuvable");
    std::vector<std::string> tout = {"node", script};
    tout.insert(tout.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : tout) argv.push_back(s.data());
    argv.push_back(nullptr);
    int tube[2];
    if (pipe2(tube, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
      close(tube[0]);
      close(tube[1]);
      throw std::runtime_error("fork");
    }
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
      if (dup2(tube[1], STDOUT_FILENO) < 0) _exit(127);
      execve(programme.c_str(), argv.data(), environ);
      _exit(127);
    }
    close(tube[1]);
    lecture_ = tube[0];
    fcntl(lecture_, F_SETFL, fcntl(lecture_, F_GETFL) | O_NONBLOCK);
  }
  ~ProcessusNode() { arreter(); }
  ProcessusNode(const ProcessusNode&) = delete;
  ProcessusNode& operator=(const ProcessusNode&) = delete;

  pid_t pid() const { return pid_; }

  void arreter() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (lecture_ >= 0) {
      close(lecture_);
      lecture_ = -1;
    }
  }

  // The next line of output, or "" after `delai_ms` (or at end of output).
  std::string ligne(int delai_ms = 10'000) {
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(delai_ms);
    for (;;) {
      auto nl = tampon_.find('\n');
      if (nl != std::string::npos) {
        std::string l = tampon_.substr(0, nl);
        tampon_.erase(0, nl + 1);
        return l;
      }
      auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now()).count();
      if (reste <= 0 || lecture_ < 0) return "";
      pollfd p{lecture_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(reste)) <= 0) continue;
      char buf[4096];
      ssize_t n = read(lecture_, buf, sizeof buf);
      if (n > 0) tampon_.append(buf, static_cast<size_t>(n));
      else if (n == 0) return "";
    }
  }

  // The first line that starts with `prefixe` (others are skipped), its rest.
  std::string attendre(const std::string& prefixe, int delai_ms = 10'000) {
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(delai_ms);
    for (;;) {
      auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now()).count();
      if (reste <= 0) return "";
      std::string l = ligne(static_cast<int>(reste));
      if (l.empty()) {
        if (std::chrono::steady_clock::now() >= fin) return "";
        continue;
      }
      if (l.rfind(prefixe, 0) == 0) return l.substr(prefixe.size());
    }
  }

 private:
  pid_t pid_ = -1;
  int lecture_ = -1;
  std::string tampon_;
};

// A port of 127.0.0.1 where nothing listens (bound, then released).
inline int port_ferme() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t l = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
    close(s);
    throw std::runtime_error("bind");
  }
  close(s);
  return ntohs(a.sin_port);
}

}  // namespace kaldo::essai

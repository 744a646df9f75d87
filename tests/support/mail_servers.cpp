/*
 * Runs real Dovecot and aiosmtpd servers as child processes on loopback ports. Each server object
 * makes its own certificates, writes its configuration or launcher into its own directory, starts
 * the child in a separate process group, and returns from the constructor once the port accepts
 * connections. Tests then add or delete mail over IMAP through VMime, while received mail and
 * message flags are read straight from the files the servers write. The destructors stop the
 * process group.
 */
#include "tests/support/mail_servers.hpp"

#include <algorithm>
#include <mutex>
#include <vmime/platforms/posix/posixHandler.hpp>
#include <vmime/vmime.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace korvana::testing {
namespace fs = std::filesystem;

namespace {

// A command that is missing or cannot be run also gives a non-zero result, so it throws too. The
// openssl calls discard their output, which leaves the command text as the only clue in the
// message.
void run_or_throw(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// For use in a shell command. The path must contain no single quote, since none is escaped.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The launcher: aiosmtpd's Controller with an authenticator that accepts
// exactly one user (its command line accepts no login at all).
constexpr const char* kSmtpLauncher = R"PY(
import itertools, os, signal, ssl, sys
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

mode, port, cert, key, user, password = sys.argv[1:7]
inbox = sys.argv[7] if len(sys.argv) > 7 else ""
numbers = itertools.count()

class Handler:
    async def handle_DATA(self, server, session, envelope):
        # Each accepted message lands as one file, written then renamed.
        if inbox:
            n = next(numbers)
            tmp = os.path.join(inbox, "%06d.tmp" % n)
            with open(tmp, "wb") as f:
                f.write(envelope.original_content or envelope.content)
            os.rename(tmp, os.path.join(inbox, "%06d.eml" % n))
        return "250 OK"

def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword)
          and auth_data.login.decode() == user
          and auth_data.password.decode() == password)
    return AuthResult(success=ok, handled=False)

context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(cert, key)
kwargs = dict(hostname="127.0.0.1", port=int(port))
# With implicit TLS this aiosmtpd never counts the session as secured, so
# "auth_require_tls" hides AUTH there: off for the implicit server that
# logs in, left on for the one that must offer no AUTH.
if mode == "implicit":
    controller = Controller(Handler(), ssl_context=context, authenticator=authenticator,
                            auth_require_tls=False, **kwargs)
elif mode == "starttls":
    controller = Controller(Handler(), tls_context=context, require_starttls=True,
                            authenticator=authenticator, auth_require_tls=True, **kwargs)
else:
    controller = Controller(Handler(), ssl_context=context, auth_require_tls=True, **kwargs)
controller.start()
print("ready", flush=True)
signal.sigwait({signal.SIGTERM, signal.SIGINT})
controller.stop()
)PY";

}  // namespace

// Makes a throwaway CA, then a server key and request, then signs the request with the CA; each
// step reads files the earlier ones wrote. The keys are left without a passphrase (-nodes) so that
// the servers can start unattended, and the certificates last two days.
TestTls::TestTls(const fs::path& dir) : dir_(dir) {
  fs::path ext = dir_ / "server.ext";
  // Clients connect by address, so the certificate needs an IP entry: a DNS name alone would not
  // match 127.0.0.1.
  write_file(ext,
             "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
             "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
  std::string quiet = " >/dev/null 2>&1";
  std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run_or_throw("openssl req -x509" + ec + " -keyout " + quoted(dir_ / "ca.key") + " -out " +
               quoted(dir_ / "ca.pem") +
               " -days 2 -subj '/CN=Korvana Test CA'"
               " -addext basicConstraints=critical,CA:TRUE"
               " -addext keyUsage=critical,keyCertSign,cRLSign" +
               quiet);
  run_or_throw("openssl req" + ec + " -keyout " + quoted(dir_ / "server.key") + " -out " +
               quoted(dir_ / "server.csr") + " -subj '/CN=127.0.0.1'" + quiet);
  run_or_throw("openssl x509 -req -in " + quoted(dir_ / "server.csr") + " -CA " +
               quoted(dir_ / "ca.pem") + " -CAkey " + quoted(dir_ / "ca.key") +
               " -CAcreateserial -days 2 -out " + quoted(dir_ / "server.pem") + " -extfile " +
               quoted(ext) + quiet);
  // The key stays private to its owner (the servers read it before dropping privileges).
  fs::permissions(dir_ / "server.key", fs::perms::owner_read | fs::perms::owner_write);
}

// Starts argv[0], which must be a full path because execv does not search PATH. A failed exec is
// not reported here: the child exits with 127, and the caller learns of it through running(). The
// log file is emptied on each start.
void ChildProcess::start(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    // Standard output and error share the log, which wait_for_port quotes on failure. If it cannot
    // be opened, the child keeps the inherited streams.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  // Parent and child both set the process group, so it exists whichever runs first after the fork;
  // stop() relies on it when it signals the negative pid.
  pid_ = pid;
}

// Also reaps a child that has exited. Clearing the pid then keeps a later stop() from signalling a
// number the system may have given to another process.
bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Signals the whole group, so helpers the server forked into it are told to end as well. The
// leader has five seconds to exit before the group is killed. Does nothing if the child never
// started or was already reaped.
void ChildProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // Zero means the child is still running; its pid, or an error, ends the loop.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

// Polls with plain TCP connects, without a TLS handshake, until one succeeds. Throws with the
// contents of the log when the time runs out or the child has exited.
void wait_for_port(int port, int seconds, const fs::path& log, ChildProcess& child) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return;
    // A dead child will never open the port, so there is no point in waiting out the deadline.
    if (!child.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("server on port " + std::to_string(port) +
                           " did not start: " + read_file(log));
}

DovecotImap::DovecotImap(const std::string& user, const std::string& password)
    : DovecotImap(std::vector<std::pair<std::string, std::string>>{{user, password}}) {}

// Writes the password file and configuration, then starts Dovecot and waits for its TLS port. It
// works both as root and as an ordinary user, and the accounts in the configuration depend on
// which.
DovecotImap::DovecotImap(const std::vector<std::pair<std::string, std::string>>& users)
    : tls_(dir_.path()) {
  const fs::path& d = dir_.path();
  port_ = free_loopback_port();
  bool root = ::geteuid() == 0;
  // Without root Dovecot cannot switch accounts, so its login and internal users must both be the
  // current one.
  std::string self = root ? "" : std::string(::getpwuid(::geteuid())->pw_name);
  // Mail is owned by an unprivileged user; as root that is "nobody".
  uid_t mail_uid = root ? 65534 : ::geteuid();
  gid_t mail_gid = root ? 65534 : ::getegid();
  // Under root the mail is handled by another uid, which has to be able to pass through this
  // directory to reach "mail" and "home".
  fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(d / "mail");
  fs::create_directories(d / "home");
  if (root) {
    ::chown((d / "mail").c_str(), mail_uid, mail_gid);
    ::chown((d / "home").c_str(), mail_uid, mail_gid);
  }
  std::string passwd;
  // One passwd-file line per user, for example "ann:{PLAIN}pw::::::". A colon in the name or
  // password would shift the fields.
  for (const auto& [user, password] : users) passwd += user + ":{PLAIN}" + password + "::::::\n";
  write_file(d / "passwd", passwd);
  // The parameter file is named only if it is present, as a "<" setting that points to a missing
  // file makes the configuration fail to load.
  std::string dh =
      fs::exists("/usr/share/dovecot/dh.pem") ? "ssl_dh = </usr/share/dovecot/dh.pem\n" : "";
  // Port 0 turns the plain IMAP listener off, so implicit TLS on port_ is the only way in.
  // first_valid_uid is lowered because Dovecot's default refuses low system uids. The maildir
  // layout "mail/%u" must stay in step with seen_flags_of_inbox, which reads those directories
  // itself.
  write_file(d / "dovecot.conf",
             "base_dir = " + (d / "run").string() + "\n" + "state_dir = " + (d / "state").string() +
                 "\n" + "log_path = " + (d / "dovecot.log").string() + "\n" +
                 "protocols = imap\n"
                 "listen = 127.0.0.1\n"
                 "ssl = required\n"
                 "ssl_cert = <" +
                 tls_.cert_file() + "\n" + "ssl_key = <" + tls_.key_file() + "\n" + dh +
                 "auth_mechanisms = plain login\n"
                 "first_valid_uid = 1\n"
                 "default_login_user = " +
                 (root ? "dovenull" : self) + "\n" +
                 "default_internal_user = " + (root ? "dovecot" : self) + "\n" +
                 "mail_location = maildir:" + (d / "mail").string() + "/%u\n" +
                 "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " +
                 (d / "passwd").string() + "\n}\n" + "userdb {\n  driver = static\n  args = uid=" +
                 std::to_string(mail_uid) + " gid=" + std::to_string(mail_gid) +
                 " home=" + (d / "home").string() + "/%u\n}\n" +
                 "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n"
                 "  inet_listener imaps {\n    port = " +
                 std::to_string(port_) + "\n    ssl = yes\n  }\n}\n");
  fs::path log = d / "stdout.log";
  // -F keeps Dovecot in the foreground. Otherwise the started process would detach and exit, and
  // running() and stop() would be watching the wrong pid.
  child_.start({"/usr/sbin/dovecot", "-F", "-c", (d / "dovecot.conf").string()}, log);
  try {
    wait_for_port(port_, kStartGuardSeconds, log, child_);
  } catch (const std::runtime_error& e) {
    // Dovecot writes its own errors to log_path rather than to the captured output, so that file
    // is added to the message.
    throw std::runtime_error(std::string(e.what()) + read_file(d / "dovecot.log"));
  }
}

DovecotImap::~DovecotImap() { child_.stop(); }

// Starts the Python launcher in the chosen mode. The arguments are positional and must keep the
// order the script unpacks them in, with the inbox directory last.
AiosmtpdServer::AiosmtpdServer(Mode mode, const std::string& user, const std::string& password)
    : tls_(dir_.path()) {
  const fs::path& d = dir_.path();
  port_ = free_loopback_port();
  write_file(d / "launcher.py", kSmtpLauncher);
  // These names must match the script's branches; a name it does not know falls into the last one,
  // which has no authenticator.
  std::string mode_name = mode == Mode::kImplicitTls ? "implicit"
                          : mode == Mode::kStartTls  ? "starttls"
                                                     : "noauth";
  fs::path log = d / "smtp.log";
  // The script does not create this directory, so it has to exist before the first message
  // arrives.
  fs::create_directories(d / "inbox");
  child_.start({"/usr/bin/python3", (d / "launcher.py").string(), mode_name, std::to_string(port_),
                tls_.cert_file(), tls_.key_file(), user, password, (d / "inbox").string()},
               log);
  wait_for_port(port_, kStartGuardSeconds, log, child_);
}

AiosmtpdServer::~AiosmtpdServer() { child_.stop(); }

// Returns the raw messages in the order they were numbered. Directory order is unspecified, but
// the zero-padded names sort correctly: "000009.eml" comes before "000010.eml". Files still being
// written end in ".tmp" and are skipped.
std::vector<std::string> AiosmtpdServer::received() const {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir_.path() / "inbox"))
    if (e.path().extension() == ".eml") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(read_file(f));
  return out;
}

namespace {

// The test CA is the only trust the harness needs; loopback only.
class MailServersTrustAll : public vmime::security::cert::certificateVerifier {
 public:
  // VMime expects an exception for a rejected certificate, so returning normally accepts the
  // chain.
  void verify(vmime::shared_ptr<vmime::security::cert::certificateChain>,
              const vmime::string&) override {}
};

}  // namespace

namespace {

// Returns a connected store, which the caller disconnects. Properties and the verifier are set
// before connect() because it uses them for the handshake and login.
vmime::shared_ptr<vmime::net::store> mail_servers_store(int port, const std::string& user,
                                                       const std::string& password) {
  static std::once_flag once;
  // VMime needs its platform handler before other use, and one registration serves the whole
  // process.
  std::call_once(once, [] { vmime::platform::setHandler<vmime::platforms::posix::posixHandler>(); });
  auto session = vmime::net::session::create();
  auto store = session->getStore(vmime::utility::url("imaps", "127.0.0.1", port));
  store->setProperty("auth.username", user);
  store->setProperty("auth.password", password);
  // Without SASL, VMime logs in with the plain IMAP LOGIN command.
  store->setProperty("options.sasl", false);
  store->setCertificateVerifier(vmime::make_shared<MailServersTrustAll>());
  store->connect();
  return store;
}

}  // namespace

// A folder that does not exist is left as is, without an error.
void DovecotImap::delete_folder(const std::string& user, const std::string& password,
                                const std::string& folder_name) {
  auto store = mail_servers_store(port_, user, password);
  auto folder = store->getFolder(vmime::net::folder::path(folder_name));
  if (folder->exists()) folder->destroy();
  store->disconnect();
}

// Changes the folder's UIDVALIDITY, which tells IMAP clients that the UIDs they remember no longer
// hold. It runs doveadm on the server's own configuration, so no password is needed, and blocks
// until the command ends.
void DovecotImap::set_uid_validity(const std::string& user, const std::string& folder,
                                   unsigned long value) {
  const std::string conf = (dir_.path() / "dovecot.conf").string();
  const std::string uv = std::to_string(value);
  std::vector<std::string> args = {"/usr/bin/doveadm", "-c",   conf,           "mailbox", "update",
                                   "-u",               user,   "--uid-validity", uv,      folder};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("doveadm: fork failed");
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A command killed by a signal has no exit status, so that case is tested first. Status 127 also
  // covers a doveadm that could not be executed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("doveadm mailbox update failed for " + user + "/" + folder);
}

// Stores raw as one message, creating the folder if needed. With an empty internal_date no date is
// sent and the server assigns its own; otherwise the text is parsed as a date.
void DovecotImap::append(const std::string& user, const std::string& password,
                         const std::string& raw, const std::string& internal_date,
                         const std::string& folder_name) {
  auto store = mail_servers_store(port_, user, password);
  auto folder = store->getFolder(vmime::net::folder::path(folder_name));
  if (!folder->exists()) folder->create(vmime::net::folderAttributes());
  folder->open(vmime::net::folder::MODE_READ_WRITE);
  vmime::utility::inputStreamStringAdapter in(raw);
  if (internal_date.empty()) {
    folder->addMessage(in, raw.size(), -1);
  } else {
    vmime::datetime date(internal_date);
    folder->addMessage(in, raw.size(), -1, &date);
  }
  // False closes the folder without expunging messages marked as deleted.
  folder->close(false);
  store->disconnect();
}

// Returns sorted Maildir file names, not bare flags: the flags follow ":2,", so a name ending in
// ":2,S" is a seen message. Reading the disk avoids an IMAP session that could itself change them.
// Messages in "new" are included, and a directory not yet created adds nothing.
std::vector<std::string> DovecotImap::seen_flags_of_inbox(const std::string& user) const {
  std::vector<std::string> out;
  for (const char* sub : {"cur", "new"}) {
    fs::path dir = dir_.path() / "mail" / user / sub;
    if (!fs::exists(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace korvana::testing

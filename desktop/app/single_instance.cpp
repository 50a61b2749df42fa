/*
 * Keeps one instance per user by meeting at a local socket in a folder only that user can reach.
 * claim first tries to connect: an answer means another instance is running, so it sends a
 * one-line hello and returns false. Otherwise it listens, and each later launch's hello from the
 * same user runs the callback. release closes the server and deletes the socket file, and the
 * destructor calls it.
 */
#include "app/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>
#include <cstdio>

namespace pelorin::desktop::app {

namespace {

// The receiver only looks for the newline, not for the word.
constexpr char kHello[] = "show\n";

// A folder only this user can enter: created 0700, and refused when it exists with another
// owner or wider rights (someone else could then plant or watch our socket).
bool private_folder(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  // EEXIST is accepted so that an existing folder goes on to the owner and mode checks below.
  if (mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  // lstat rather than stat, so a symbolic link planted at the path is refused instead of being
  // followed.
  if (lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  // Masking with 0077 keeps the group and other bits: 0755 gives 0055 and is refused, while 0700
  // gives 0 and passes.
  return info.st_uid == getuid() && (info.st_mode & 0077) == 0;
}

bool peer_is_this_user(qintptr descriptor) {
#ifdef SO_PEERCRED
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    return false;
  return credentials.uid == getuid();
#else
  uid_t uid = 0;
  gid_t gid = 0;
  return getpeereid(static_cast<int>(descriptor), &uid, &gid) == 0 && uid == getuid();
#endif
}

}  // namespace

SingleInstance::SingleInstance(std::function<void()> on_second_launch, QObject* parent)
    : QObject(parent), on_second_launch_(std::move(on_second_launch)) {}

SingleInstance::~SingleInstance() {
  release();
}

QString SingleInstance::socket_path() {
  QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
  QString folder;
  // A runtime folder that is set but missing falls back to the temporary directory, under a name
  // that carries the uid.
  if (!base.isEmpty() && QDir(base).exists())
    folder = base + QStringLiteral("/pelorin");
  else
    folder = QDir::tempPath() + QStringLiteral("/pelorin-") + QString::number(getuid());
  if (!private_folder(folder)) return {};
  return folder + QStringLiteral("/desktop.sock");
}

bool SingleInstance::claim() {
  const QString path = socket_path();
  if (path.isEmpty()) {  // nowhere private to meet: run without the check rather than not at all
    std::fprintf(stderr,
                 "⚠️ No private runtime folder for the single-instance socket; a second launch "
                 "will not find this one\n");
    return true;
  }

  QLocalSocket probe;
  probe.connectToServer(path);
  // A connection within one second means a live instance; a leftover socket file with no listener
  // fails to connect.
  if (probe.waitForConnected(1000)) {
    probe.write(kHello);
    probe.waitForBytesWritten(1000);
    probe.disconnectFromServer();
    return false;
  }

  server_ = new QLocalServer(this);
  // The socket file itself is also limited to this user, on top of the private folder.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(path);  // nobody answered: a socket left by a process that died
  // A failed listen still returns true: the process runs as the instance, but later launches
  // cannot reach it.
  if (!server_->listen(path)) {
    delete server_;
    server_ = nullptr;
    return true;
  }
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept_connections);
  return true;
}

void SingleInstance::accept_connections() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    // Each accepted socket, refused ones included, is deleted later once it disconnects.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peer_is_this_user(socket->socketDescriptor())) {
      socket->abort();
      continue;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // One read decides: a newline in it runs the callback, and the connection is closed either
      // way.
      if (socket->readAll().contains('\n') && on_second_launch_) on_second_launch_();
      socket->disconnectFromServer();
    });
  }
}

void SingleInstance::release() {
  if (server_ == nullptr) return;
  // The path is taken from the open server so that removeServer can delete the socket file and a
  // new instance can listen there at once.
  const QString path = server_->fullServerName();
  server_->close();
  QLocalServer::removeServer(path);
  delete server_;
  server_ = nullptr;
}

}  // namespace pelorin::desktop::app

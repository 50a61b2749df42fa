#pragma once

#include <QObject>
#include <QString>
#include <functional>

class QLocalServer;

namespace pelorin::desktop::app {

// One running instance per user: a local socket in the user's private runtime folder. A later
// launch hands over to the running one (which brings its window forward) and ends.
class SingleInstance : public QObject {
  Q_OBJECT
 public:
  explicit SingleInstance(std::function<void()> on_second_launch, QObject* parent = nullptr);
  ~SingleInstance() override;

  // True when this process is the one instance (it now listens); false when another instance
  // of this user answered and has been told to come forward.
  bool claim();

  // Stops listening and removes the socket, so a new instance can claim it at once.
  void release();

  // The socket path: $XDG_RUNTIME_DIR/pelorin/desktop.sock, else a 0700 folder of our own under
  // the temporary directory. Empty when no private folder can be had.
  static QString socket_path();

 private:
  void accept_connections();

  std::function<void()> on_second_launch_;
  QLocalServer* server_ = nullptr;
};

}  // namespace pelorin::desktop::app

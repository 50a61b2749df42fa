#include "app/page_scheme.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "context/page_request.h"

namespace pelorin::desktop::app {

void register_page_scheme() {
  QWebEngineUrlScheme scheme(kPageScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure so the page may use what needs a secure context; CORS-enabled so its module scripts
  // load. Never local: a local scheme cannot fetch the engine's http://127.0.0.1 API.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != kPageHost || job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
  auto answer = context::answer_page_request(std::string_view(path.constData(), path.size()));
  if (!answer) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* body = new QBuffer(job);
  body->setData(answer->body.data(), static_cast<qsizetype>(answer->body.size()));
  body->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(answer->content_type), body);
}

}  // namespace pelorin::desktop::app

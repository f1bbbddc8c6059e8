#pragma once
// Messages the mail tests build: plain, Latin-1, HTML with an inline image,
// with a PDF attachment, and hostile ones: HTML whose last link is never
// closed, multiparts whose parts cannot be found.
#include <QByteArray>
#include <QString>

namespace quendal::test::mail {

// A small valid PDF, generated.
QByteArray pdf_bytes();
QByteArray plain_message(const QString& subject, const QString& body, const QByteArray& extra_headers = {});
QByteArray latin1_message();
QByteArray html_with_inline_image();
QByteArray message_with_pdf(const QByteArray& pdf);
// HTML ending in <a href="url"> without its end tag.
QByteArray html_with_open_link(const QString& subject, const QString& url);
// multipart/mixed with the given Content-Type parameters (for example
// "boundary=\"XYZ\"" or none) whose part is delimited by "--ABC".
QByteArray multipart_with_wrong_boundary(const QString& subject, const QByteArray& parameters,
                                         const QString& text);

} // namespace quendal::test::mail

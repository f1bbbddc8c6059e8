#pragma once
// Messages the mail tests build: plain, Latin-1, HTML with an inline image,
// with a PDF attachment.
#include <QByteArray>
#include <QString>

namespace quendal::test::mail {

// A small valid PDF, generated.
QByteArray pdf_bytes();
QByteArray plain_message(const QString& subject, const QString& body, const QByteArray& extra_headers = {});
QByteArray latin1_message();
QByteArray html_with_inline_image();
QByteArray message_with_pdf(const QByteArray& pdf);

} // namespace quendal::test::mail

#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace quendal::viewer {

// What an opener hands to the one document viewer of the process.
struct OpenRequest {
    enum class Kind { Document, Pdf, Place };
    Kind kind = Kind::Document;
    QString label;      // tab text
    QString file;       // Document: the server file name
    QByteArray pdf;     // Pdf: bytes made on the fly
    QString address;    // Place: street and town, blanks as "+"
    bool right = false; // the opener's sidebar-collapsed flag
};

// Every opener in every subsystem goes through here; the archive installs the
// viewer's opening rule at start, tests install a recorder.
using Opener = std::function<void(const OpenRequest&)>;
void set_opener(Opener opener);
bool has_opener();
void open(const OpenRequest& request);

void open_document(const QString& label, const QString& file, bool right = false);
void open_pdf(const QByteArray& pdf, const QString& label, bool right = false);
void open_place(const QString& address, const QString& label, bool right = false);

}  // namespace quendal::viewer

#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace quendal {

// Turns office documents into PDF with a headless LibreOffice, else with
// unoconv. Blocks its caller for up to 30 s per program (time-out
// "pdfconverter.TIMEOUT" through interval_ms).
//
// The received name only decides the extension: the data is written as
// "input<ext>" into a private temporary folder, the programs run with
// argument lists, a private office profile and their own process group,
// which is killed as a whole on a time-out. Temporary folders are removed.
class PDFConverter {
public:
    struct Result {
        std::optional<QByteArray> pdf; // set on success
        QString error;                 // German text for the user otherwise
        bool ok() const { return pdf.has_value(); }
    };

    // The lower-cased extension is one of the converter's (.pdf included).
    static bool is_convertible(const QString& name);
    // A converter extension other than .pdf.
    static bool needs_conversion(const QString& name);
    static const QStringList& extensions();

    Result convert_to_pdf(const QByteArray& data, const QString& name) const;

    // The office programs tried in order: the platform's usual paths, then
    // "soffice" and "libreoffice" on PATH. The first that exists is used.
    static QStringList office_candidates();
    // Replaces the candidates (tests, or a practice with its own install);
    // an empty list restores the default.
    static void set_office_candidates(const QStringList& programs);
    // The unoconv program ("unoconv" on PATH unless set; empty restores).
    static QString unoconv_program();
    static void set_unoconv_program(const QString& program);
};

} // namespace quendal

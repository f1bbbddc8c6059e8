#pragma once

#include "core/worker_keeper.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QWidget>

class QLineEdit;
class QVBoxLayout;

namespace quendal::icd {

inline constexpr const char* MANUAL_REASON = "Manuell eingegeben";

// Trimmed, upper case, certainty and marker suffixes dropped; "J069" becomes
// "J06.9".
QString normalize_code(const QString& text);
// Letter, two digits, optional point with one or two digits.
bool is_code(const QString& code);

// Edits a document's ICD-10 codes: rows with title and origin, an input line
// for hand entries, titles from the server's catalogue.
class IcdCodesWidget : public QWidget {
    Q_OBJECT
public:
    explicit IcdCodesWidget(QWidget* parent = nullptr, bool dark = false);

    // The entries without the internal "_" keys.
    QJsonArray entries() const;
    // With `lookup` the titles missing are read from the catalogue on a
    // worker and filled in when they come.
    void setEntries(const QJsonArray& list, bool lookup = true);
    // With the catalogue's answer read before (read_catalogue): no request.
    void setEntries(const QJsonArray& list, const QJsonObject& catalogue);
    // The codes of `list` as setEntries keeps them.
    static QStringList codes_of(const QJsonArray& list);
    // GET "icd/lookup?codes=…": the answer's "codes" (empty on failure);
    // callable from any thread.
    static QJsonObject read_catalogue(const QStringList& codes);
    QString text() const;
    void setText(const QString& text);
    // So that the widget can stand where a text line stood.
    void setPlaceholderText(const QString&) {}
    void setCursorPosition(int) {}
    void setStyleSheet(const QString& sheet);

    QLineEdit* input() const { return input_; }
    // The rendered rows (for tests): rich text and frame colour per entry.
    QStringList row_texts() const;
    QStringList row_frames() const;
    // The origin line of one entry.
    static QString origin(const QJsonObject& entry);

    // Titles are being read; looked_up() says when they came (or not).
    bool looking_up() const { return looking_up_; }

Q_SIGNALS:
    void changed();
    void looked_up();

private:
    void add_from_input();
    void lookup_titles();
    QStringList codes_to_look_up() const;
    void apply_catalogue(const QJsonObject& codes);
    void redraw();
    bool has_code(const QString& code) const;

    bool dark_;
    QJsonArray entries_;
    QLineEdit* input_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    QStringList row_texts_;
    QStringList row_frames_;
    JobToken lookup_job_;
    bool looking_up_ = false;
};

}  // namespace quendal::icd

#pragma once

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
    void setEntries(const QJsonArray& list, bool lookup = true);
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

Q_SIGNALS:
    void changed();

private:
    void add_from_input();
    void lookup_titles();
    void redraw();
    bool has_code(const QString& code) const;

    bool dark_;
    QJsonArray entries_;
    QLineEdit* input_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    QStringList row_texts_;
    QStringList row_frames_;
};

}  // namespace quendal::icd

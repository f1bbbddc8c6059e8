#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include "archive/analysis/ai_analysis.h"
#include "archive/viewer/fileviewer_sidebar.h"
#include "core/edit/record_edit.h"

#include <QPointer>
#include <QVariant>

#include <optional>

class QCheckBox;
class QComboBox;
class QCompleter;
class QLabel;
class QListWidget;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStringListModel;
class QTextEdit;
class QVBoxLayout;

namespace quendal {

namespace icd {
class IcdCodesWidget;
}
namespace followup {
class FollowupBox;
}

namespace sidebar {

// "DD.MM.YYYY" -> "YYYY-MM-DD"; other text unchanged; empty -> null.
QJsonValue date_to_wire(const QString& text);
// Split at commas, trimmed, empty parts dropped.
QJsonArray split_keywords(const QString& text);
// The "Arzt-Check" default: "Nein" only for the role spelled exactly "Arzt".
QString arzt_check_default(const QString& role);

struct SuggestionLook {
    QString background;
    QString hover;
};
SuggestionLook suggestion_look(double confidence);

// The term being typed in the keyword line: from after the last comma before
// the cursor to the cursor, trimmed.
QString keyword_term(const QString& text, int cursor);
// Replaces that term by the chosen keyword; returns the new text and cursor.
std::pair<QString, int> apply_keyword(const QString& text, int cursor, const QString& keyword);

// Which inbox document "& Nächstes" opens after saving `saved_file` with
// `saved_date` (the value sent): the nearest older one by (date, file name),
// else the first; none when the list holds nothing else.
std::optional<QJsonObject> next_document(const QJsonArray& inbox, const QString& saved_file,
                                         const QJsonValue& saved_date);

}  // namespace sidebar

// The metadata sidebar of one document tab: fields of the document record,
// the AI patient suggestion, keyword completion, and saving.
class PatientSearch;

class SidebarScrollArea : public fileviewer::DocumentSidebar {
    Q_OBJECT
public:
    // What the sidebar shows beside the document's detail: the choices and
    // proposals of the practice and, for a document without patient, the
    // AI suggestion.
    struct Reads {
        QJsonObject detail;
        QStringList specs;
        QStringList doc_types;
        QJsonArray doctors;
        QStringList keyword_names;
        QJsonValue suggestion;
        QJsonObject icd_catalogue; // the titles of the detail's ICD-10 codes
    };
    // The document's detail and the look-ups, on the calling thread (the
    // viewer reads them on a worker beside the download); throws
    // fileviewer::SidebarError when the detail cannot be read.
    static Reads read(const QString& file);
    // Builds the sidebar from what read() returned, without a request.
    static SidebarScrollArea* make(const QString& file, const Reads& reads, QWidget* parent);
    // read() and make() at once. Null with *error when the detail cannot be read.
    static SidebarScrollArea* build(const QString& file, QWidget* parent, QString* error = nullptr);

    QString file() const { return file_name(); }
    QString patient_number_text() const override;
    QString remarks_text() const override;
    void hide_popups() override;
    void cancel_search() override;
    // The stay-on-top window with the patient hits (built on first search).
    QWidget* hit_window() const { return hit_window_; }
    QListWidget* hit_list() const { return hit_list_; }
    // The sidebar's values for the document; "Speichern" sends those that
    // differ from the document as read.
    QJsonObject values() const;
    // Display texts of the analysed fields as they were built or last set by
    // an analysis; a field that differs holds unsaved input.
    const QMap<QString, QString>& ai_snapshot() const { return snapshot_; }
    // The current display text of an analysed field.
    QString field_text(const QString& field) const;

    QLineEdit* patient_field() const { return patnum_; }
    QPushButton* suggestion_button() const { return suggestion_; }
    QLineEdit* keyword_field() const { return keywords_; }
    QComboBox* doctor_choice() const { return doctors_; }
    QComboBox* check_choice() const { return check_; }
    QComboBox* source_choice() const { return source_; }
    QComboBox* sender_choice() const { return sender_; }
    QComboBox* specialization_choice() const { return specialization_; }
    QComboBox* type_choice() const { return doc_type_; }
    icd::IcdCodesWidget* icd_codes() const { return icd_; }
    QLineEdit* date_field() const { return date_; }
    QPlainTextEdit* remarks_field() const { return desc_; }
    QPushButton* save_button() const { return save_; }
    QPushButton* save_next_button() const { return save_next_; }
    QPushButton* analyse_button() const { return analyse_; }
    QPushButton* reanalyse_button() const { return reanalyse_; }
    QPushButton* translate_button() const { return translate_; }
    // Null when the document has no box.
    followup::FollowupBox* followup_box() const { return followups_; }
    assist::AiAnalysisThread* running_analysis() const { return analysis_; }
    QLineEdit* client_field() const { return client_; }
    QPlainTextEdit* diagnose_field() const { return diagnose_; }
    QPlainTextEdit* summary_field() const { return summary_; }
    QStringList keyword_proposals() const;
    // The first line of "Anmerkungen".
    QString remarks_first_line() const;

    // Saves what the user changed since the document was read (asking when
    // a colleague changed the same field meanwhile), on workers; with `next`
    // opens the next inbox document afterwards. save_finished tells whether
    // the save went through (also when there was nothing to send); otherwise
    // the input stays. While a save runs, another call sends nothing.
    void save(bool next);
    bool saving() const { return saving_; }
    // The key under which a save of this document is announced to the
    // other tabs showing it.
    static QString saved_key(const QString& file);

    // "KI-Analyse" (mode "fill") or, after the question, "Neu analysieren".
    void start_analysis(bool again);
    // Applies an analysis result and returns the message: its title and text.
    std::pair<QString, QString> apply_ai_result(const QJsonObject& result, const QString& mode);

Q_SIGNALS:
    // The answer to save(): `ok` when it went through (before saved()).
    void save_finished(bool ok);
    // The patient number text changed (typing or the suggestion button).
    void patient_text_changed(const QString& text);
    void ai_analysis_requested(bool replace_all);
    void translate_requested();

protected:
    // The stay-on-top hit list and the keyword proposals go with the sidebar.
    void hideEvent(QHideEvent* event) override;

private:
    void set_saving(bool on);
    void saved_record(const edit::Outcome& out, bool next, const QJsonObject& now, const QJsonObject& changes,
                      const QJsonValue& stored_doctor);
    SidebarScrollArea(const QString& file, QWidget* parent);
    void populate(const Reads& reads);
    void show_suggestion(const QJsonValue& answer);
    void on_keywords_edited();
    void on_patient_text(const QString& text);
    void show_hits(const QString& text, const QJsonArray& hits);
    void ensure_hit_window();
    void set_ai_busy(bool busy);
    // After the AI server said it runs.
    void run_analysis(const QString& mode);
    void set_field(const QString& field, const QJsonValue& value, const QString& text);
    void on_analysis_result(const QJsonObject& result);
    void on_analysis_error(const QString& text);
    // Shows the fields of `record` (a whole document or some of its fields)
    // but those of `typed`, unsaved input that stays, and takes them as
    // read: a save sends what differs.
    void take_record(const QJsonObject& record, const QJsonObject& typed);
    void show_value(const QString& key, const QJsonValue& value);
    // The values as they stand for the document as read: the "Arzt-Check"
    // choice shows the role's default, so its stored value counts.
    QJsonObject opened_values(const QJsonObject& record) const;

    edit::RecordEdit edit_;
    // The doctor chosen when the document was read.
    QVariant doctor_at_open_;
    // This sidebar's own save is being announced.
    bool announcing_ = false;
    bool saving_ = false;
    // The AI server's status is being asked before an analysis.
    bool ai_status_running_ = false;
    QMap<QString, QString> snapshot_;
    QStringList keyword_names_;

    QVBoxLayout* layout_ = nullptr;
    QLineEdit* date_ = nullptr;
    QLineEdit* filename_ = nullptr;
    QComboBox* source_ = nullptr;
    QComboBox* sender_ = nullptr;
    QLineEdit* client_ = nullptr;
    QLineEdit* patnum_ = nullptr;
    QPushButton* suggestion_ = nullptr;
    QComboBox* specialization_ = nullptr;
    icd::IcdCodesWidget* icd_ = nullptr;
    QPlainTextEdit* diagnose_ = nullptr;
    QPlainTextEdit* desc_ = nullptr;
    QComboBox* doc_type_ = nullptr;
    QLineEdit* keywords_ = nullptr;
    QPlainTextEdit* summary_ = nullptr;
    QComboBox* doctors_ = nullptr;
    QComboBox* check_ = nullptr;
    QPushButton* analyse_ = nullptr;
    QPushButton* reanalyse_ = nullptr;
    QPushButton* translate_ = nullptr;
    followup::FollowupBox* followups_ = nullptr;
    QPointer<assist::AiAnalysisThread> analysis_;
    QPushButton* save_ = nullptr;
    QPushButton* save_next_ = nullptr;
    QCompleter* completer_ = nullptr;
    QStringListModel* proposals_ = nullptr;
    PatientSearch* search_ = nullptr;
    QPointer<QWidget> hit_window_;
    QListWidget* hit_list_ = nullptr;
    QCheckBox* ascending_ = nullptr;
    QJsonArray last_hits_;
};

}  // namespace quendal

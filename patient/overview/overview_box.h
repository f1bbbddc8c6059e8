#pragma once

#include "core/worker_keeper.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QMenu;
class QPushButton;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace quendal {

class WrapLabel;

// One family for the diagnoses and the medication overview: title row,
// status line, action button, sections, footer. A subclass gives its
// configuration, its server call, its notes and its entries.
class OverviewBox : public QWidget {
    Q_OBJECT
public:
    // Opens an archived document; the German failure text, empty on success.
    using Opener = std::function<QString(const QString& file)>;

    struct Section {
        QString key;
        QString label;
        bool collapsible = false;
        QString light;
        QString dark;
    };

    // The boxes' border colour, for the card around them.
    static QString border_colour(bool dark);

    // The patient to show; called by both hosts.
    Q_INVOKABLE void set_patient(const QString& patnum);
    void set_patient(const QString& patnum, bool autoload);
    void load(bool refresh);

    std::optional<qint64> patnum() const { return patnum_; }
    const QJsonObject& overview() const { return overview_; }
    QLabel* status_label() const;
    QPushButton* action_button() const { return action_; }
    QToolButton* refresh_button() const { return refresh_; }
    QLabel* footer_label() const;
    QWidget* body() const { return body_; }
    // The sources menu of one entry as the click shows it (owned by the box).
    QMenu* sources_menu(const QJsonObject& entry);

Q_SIGNALS:
    // A good answer was shown; for tests and hosts that wait for the load.
    void shown();

protected:
    OverviewBox(Opener opener, bool dark, bool autoload, QWidget* parent);

    // Builds the rows; called by the subclass constructor once its
    // configuration is in place.
    void build(const QString& title, const QList<Section>& sections, int max_visible);

    virtual QString show_text() const = 0;
    virtual QString loading_text() const = 0;
    virtual QString not_available_text() const = 0;
    // The server call, run on a worker: the overview or {"error": text}. A
    // free function, since the box may be gone while it runs.
    using Fetch = QJsonValue (*)(qint64 patnum, bool refresh);
    virtual Fetch fetcher() const = 0;
    // Sets status, action button and footer for a good answer.
    virtual void show_notes(const QJsonObject& overview) = 0;
    virtual QString entry_html(const QString& section, const QJsonObject& entry) const = 0;
    virtual QString entry_tooltip(const QString& section, const QJsonObject& entry) const = 0;
    virtual void after_sections(QVBoxLayout*, const QJsonObject&) {}
    virtual void add_menu_extras(QMenu*, const QJsonObject&) {}
    virtual bool source_enabled(const QJsonObject&) const { return true; }
    virtual void patient_changed() {}
    virtual void action_clicked();

    void set_status(const QString& text);
    void set_action(const QString& text);
    void set_footer(const QString& text);
    void show_answer(const QJsonValue& answer);
    // Shows an overview the server gave with another answer (plan import or
    // removal); loads still running are dropped.
    void show_current(const QJsonValue& answer);
    QString muted() const { return QStringLiteral("#888"); }
    QString text_colour() const;
    bool dark() const { return dark_; }
    QToolButton* add_tool_button(const QString& text, const QString& tooltip);

    std::optional<qint64> patnum_;

private:
    void render();
    void open_source(const QString& file);

    Opener opener_;
    bool dark_ = false;
    bool autoload_ = true;
    bool pending_show_ = false; // the action button shows the show text
    QList<Section> sections_;
    int max_visible_ = 4;
    QSet<QString> open_;     // collapsible sections opened; kept across patients
    QSet<QString> expanded_; // sections showing all entries; reset per patient
    QJsonObject overview_;
    bool held_ = false;
    JobToken requests_;

    WrapLabel* status_ = nullptr;
    QPushButton* action_ = nullptr;
    QToolButton* refresh_ = nullptr;
    QWidget* tools_ = nullptr;
    QWidget* body_ = nullptr;
    QVBoxLayout* body_layout_ = nullptr;
    WrapLabel* footer_ = nullptr;
};

// The diagnoses overview of one patient, with the start of the AI keywording
// of documents not yet keyworded.
class ProblemListBox : public OverviewBox {
    Q_OBJECT
public:
    static constexpr int MAX_VISIBLE = 4;
    explicit ProblemListBox(Opener opener = {}, bool dark = false, bool autoload = true, QWidget* parent = nullptr);
    ~ProblemListBox() override;

    bool polling() const;

protected:
    QString show_text() const override;
    QString loading_text() const override;
    QString not_available_text() const override;
    Fetch fetcher() const override;
    void show_notes(const QJsonObject& overview) override;
    QString entry_html(const QString& section, const QJsonObject& entry) const override;
    QString entry_tooltip(const QString& section, const QJsonObject& entry) const override;
    void after_sections(QVBoxLayout* layout, const QJsonObject& overview) override;
    void patient_changed() override;
    void action_clicked() override;

private:
    void start_tagging();
    void poll();
    void stop_poll();

    bool tagging_action_ = false;
    QTimer* poll_timer_ = nullptr;
    bool poll_busy_ = false; // a progress request is out
    JobToken polls_;
};

// The medication overview of one patient.
class MedicationBox : public OverviewBox {
    Q_OBJECT
public:
    static constexpr int MAX_VISIBLE = 6;
    static QString hint();
    explicit MedicationBox(Opener opener = {}, bool dark = false, bool autoload = true, QWidget* parent = nullptr);

protected:
    QString show_text() const override;
    QString loading_text() const override;
    QString not_available_text() const override;
    Fetch fetcher() const override;
    void show_notes(const QJsonObject& overview) override;
    QString entry_html(const QString& section, const QJsonObject& entry) const override;
    QString entry_tooltip(const QString& section, const QJsonObject& entry) const override;
    bool source_enabled(const QJsonObject& source) const override;
    void add_menu_extras(QMenu* menu, const QJsonObject& entry) override;
    void action_clicked() override;

private:
    void scan_plan();
    void remove_scan(const QJsonObject& source);

    QSet<qint64> removing_; // scans whose removal is on its way
};

namespace overview {
// DD.MM.YYYY of an ISO date, MM/YYYY of its first seven characters; empty
// when they do not read.
QString day_text(const QString& iso);
QString month_text(const QString& iso);
} // namespace overview

} // namespace quendal

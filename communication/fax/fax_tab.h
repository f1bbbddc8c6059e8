#pragma once

#include "communication/fax/fax_rules.h"
#include "core/net/servcon.h"
#include "core/ui/fit.h"
#include "core/worker_keeper.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QTimer;

namespace quendal::fax {

// The archive's sub-tab "Fax": received faxes not yet filed, or sent ones,
// in pages of 40, polled every 10 s. Every server call runs on a worker; a
// poll tick while the last one is out is skipped.
class FaxTabUI : public QWidget {
    Q_OBJECT
public:
    explicit FaxTabUI(QWidget* parent = nullptr);
    ~FaxTabUI() override;

    Q_INVOKABLE void sauber_beenden();

    QString direction() const { return direction_; }
    int offset() const { return offset_; }
    int fax_count() const { return faxcount_; }
    int ticks() const { return ticks_; }
    bool polling() const { return poll_out_; }
    QComboBox* view_box() const { return view_; }
    QComboBox* page_box() const { return pages_; }
    QList<QWidget*> page_bar() const;
    QLabel* service_label() const { return service_; }
    // Why the last list read failed; empty after one that worked.
    QString failure_text() const;
    QListWidget* list() const { return list_; }
    QTimer* poll_timer() const { return timer_; }
    // The faxes of the rows shown, in order.
    QList<QJsonObject> shown_faxes() const;
    QWidget* row_widget(int row) const;
    ElidingLabel* suggestion_label(const QString& id) const;
    const QHash<QString, QJsonObject>& suggestions() const { return suggestions_; }
    int label_count() const { return labels_.size(); }

    // "Eingang (nicht zugeordnet)" / "Ausgang" by data word.
    void set_view(const QString& direction);
    // One poll step, as the timer does it.
    void check_faxes();
    // The context menu of a row (the caller owns it).
    QMenu* build_menu(const QJsonObject& fax);

    void open_fax(const QJsonObject& fax, const QString& date);
    void archive_fax(const QJsonObject& fax);
    void retry_or_cancel(const QJsonObject& fax, bool retry);
    void show_details(const QJsonObject& fax);
    void translate(const QJsonObject& fax);
    // Reads the suggestions of the labelled rows.
    void refresh_suggestions();
    // Rebuilds one suggestion on the server; `then` gets it when it came.
    void rebuild_suggestion(const QString& id, std::function<void(const QJsonObject&)> then = {});

Q_SIGNALS:
    // A list read was put up (or found unchanged).
    void listLoaded();
    // A poll step's answers were applied.
    void polled();
    // A suggestion read was applied.
    void suggestionsApplied();
    // A user action got its answer.
    void actionDone();

private:
    struct PageRead {
        std::optional<int> count; // set when read
        bool list_read = false;
        FaxList list;
        QString error; // a read failed: the rows shown stay, this says why
    };
    struct PollRead {
        bool service_read = false;
        servcon::ApiReply service;
        bool suggestions_read = false;
        servcon::ApiReply suggestions;
        PageRead page;
        bool reset = false; // the count changed: page 1 was read
    };

    // nullopt when the count could not be read (*error says why).
    static std::optional<int> read_count(const QString& direction, QString* error);
    static FaxList read_page(const QString& direction, int offset);

    void build_ui();
    void apply_background();
    void rebuild_page_choice();
    // Reads (count and) page on a worker and shows it.
    void load(bool with_count, bool only_if_changed);
    void show_page(const PageRead& read, bool only_if_changed);
    void show_failure(const QString& text);
    void add_row(const QJsonObject& fax);
    void attach_label(QWidget* row, QLayout* column, const QString& id);
    void set_label(ElidingLabel* label, const QJsonValue& suggestion);
    void apply_suggestions(const servcon::ApiReply& reply);
    void update_service_status();
    void apply_service(const servcon::ApiReply& reply);
    void apply_poll(const PollRead& read, quint64 view_token);
    void show_details_now(const QString& id);
    void create_task(const QString& id, const QJsonObject& task);
    void set_busy(const QString& id, bool busy);

    QString direction_ = QStringLiteral("inbound");
    int offset_ = 0;
    int faxcount_ = 0;
    int ticks_ = 0;
    bool poll_out_ = false;
    bool stopped_ = false;
    Signature signature_;
    QString shown_page_; // "<direction>/<offset>" of the rows shown
    QHash<QString, QPointer<ElidingLabel>> labels_;
    QHash<QString, QJsonObject> suggestions_;
    QSet<QString> busy_;
    JobToken view_token_; // view or page changed: older list answers are dropped
    JobToken list_token_;

    QComboBox* view_ = nullptr;
    QLabel* service_ = nullptr;
    QLabel* failure_ = nullptr;
    QListWidget* list_ = nullptr;
    QLabel* bar_before_ = nullptr;
    QComboBox* pages_ = nullptr;
    QLabel* bar_after_ = nullptr;
    QTimer* timer_ = nullptr;
    int wait_cursors_ = 0;
};

} // namespace quendal::fax

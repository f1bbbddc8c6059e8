#pragma once

#include "core/worker_keeper.h"
#include "organisation/booking/calendar_access.h"

#include <QDate>
#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QMenu;
class QTabWidget;
class QTableWidget;
class QTextBrowser;
class QVBoxLayout;

namespace quendal {
class LoadSlot;
}

namespace quendal::absence {

struct CellLook;

// "Urlaubsplanung Team": the server's absences report of one year as a year
// plan, vacation accounts, requests with their decision and hints. Every
// change sets changed() and reads the year again. The year is read on a
// worker ("Wird geladen …", the reason with "Erneut laden"); only the newest
// year asked for shows, and the plan takes no clicks until it is there.
class TeamAbsenceDialog : public QDialog {
    Q_OBJECT
public:
    TeamAbsenceDialog(QWidget* parent, booking::CalendarAccess* calendar, int year = 0);
    ~TeamAbsenceDialog() override;

    bool changed() const { return changed_; }
    int year() const { return year_; }
    // GET "calendar/absences" for the year on a worker, then every tab anew
    // (loaded()).
    void _set_year(int year);
    bool loading() const { return loading_; }
    // Every tab from a report (an empty one after a failure).
    void show_report(const QJsonObject& report);
    // Only the year plan from a report.
    void fill_plan(const QJsonObject& report);

    void cell_double_clicked(int row, int column);
    // The entry menu of a cell, or null when it would be empty.
    std::unique_ptr<QMenu> entry_menu(int row, int column);
    void decide(const QJsonObject& entry, const QString& decision);
    void delete_entry(const QJsonObject& entry);

    QTableWidget* grid() const { return grid_; }
    QTableWidget* accounts() const { return accounts_; }
    QTabWidget* tabs() const { return tabs_; }
    QLabel* status_line() const { return status_; }
    QWidget* requests_page() const { return requests_; }
    QTextBrowser* hints() const { return hints_; }
    LoadSlot* load_slot() const { return slot_; }
    QLabel* legend() const { return legend_; }

Q_SIGNALS:
    // The newest year's report (or its failure) is shown.
    void loaded();

private:
    void _fill_grid();
    void _fill_accounts();
    void _fill_requests();
    void _fill_hints();
    void open_absence(const QJsonObject& record, const QString& user, const QDate& day);
    void edit_absence(const QJsonObject& record);
    void after_change();
    // Sends one write for the entry `id` from a worker; a second one for the
    // same entry is dropped while the first is out.
    void write_entry(const QString& id, const QString& method, const QString& path,
                     const std::optional<QJsonValue>& data, const QString& title);
    const QJsonObject* entry_at(int row, int column) const;
    QString row_user(int row) const;

    booking::CalendarAccess* calendar_;
    int year_ = 0;
    bool changed_ = false;
    bool loading_ = false;
    int shown_year_ = 0; // the year of the report shown
    JobToken reads_;
    LoadSlot* slot_ = nullptr;
    QSet<QString> writing_; // entries whose write is out
    QJsonObject report_;
    std::vector<QJsonObject> entries_; // the cells point into this
    std::vector<CellLook> looks_;      // and so into this

    QLabel* year_label_ = nullptr;
    QLabel* status_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QTableWidget* grid_ = nullptr;
    QLabel* legend_ = nullptr;
    QTableWidget* accounts_ = nullptr;
    QWidget* requests_ = nullptr;
    QVBoxLayout* request_rows_ = nullptr;
    QTextBrowser* hints_ = nullptr;
};

} // namespace quendal::absence

#pragma once

#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include "core/worker_keeper.h"

class QGridLayout;
class QLabel;
class QPushButton;
class QTabWidget;

namespace quendal {

class LoadSlot;
class PatientContainerTabUI;

namespace shared {
struct PatientRead;
}

namespace patshow {

// The lines of the patient card, from a PatientRecord and "today".
struct CardLines {
    QString name;      // "[title ]prename name (patnum)"
    QString birth;     // "* DD.MM.YYYY (age)", "* <raw>" or empty
    QString insurance, street, location, phone, mobil, mail, desc;
};
CardLines card_lines(const QJsonObject& record, const QString& patnum, const QDate& today);

// Completed years between the dates.
int age_years(const QDate& birthday, const QDate& today);

// The tab label from a record read for patnum.
QString tab_label(const QJsonValue& answer, const QString& patnum);

// Start page of the web tab: `web_start_page` of ~/.quendal/settings.json,
// else a web search engine.
QUrl web_start_page();

// The card opens keys::window::kSmsSend and kEmailSend and hosts the
// overview boxes keys::page::kProblemList and kMedication
// (core/registry_keys.h).

} // namespace patshow

// The card at the right of a patient tab: master data, contact buttons,
// remarks and the overviews.
class PatientCard : public QWidget {
    Q_OBJECT
public:
    PatientCard(const QString& patnum, QWidget* parent = nullptr);

    // Reads the record again on a worker and fills the card; an unreadable
    // record leaves the card as it is and says why above it, with "Erneut
    // laden". The newest read wins.
    void refresh_patientright();
    // Fills the card from a read made for it (the window's one read of the
    // record when the tab opens).
    void show_read(const shared::PatientRead& read);
    void fill(const QJsonObject& record);
    // "Wird geladen …" while the card's own read runs; the reason and
    // "Erneut laden" after a read that failed.
    LoadSlot* load_slot() const { return slot_; }

    const QString& patnum() const { return patnum_; }
    const patshow::CardLines& lines() const { return lines_; }
    QPushButton* edit_button() const { return edit_; }
    QPushButton* map_button() const { return map_; }
    QPushButton* sms_button() const { return sms_; }
    QPushButton* mail_button() const { return mail_; }
    QLabel* phone_icon() const { return phone_icon_; }
    QWidget* remarks_box() const { return remarks_box_; }
    QLabel* label(const char* field) const;

    void open_map();
    void open_sms();
    void open_mail();
    // Opens the master-data editor; its save refreshes this card.
    QWidget* open_editor();

Q_SIGNALS:
    // The card's own read (a refresh or "Erneut laden") brought the record.
    void record_read(const QJsonObject& record);

private:
    QString patnum_;
    JobToken reads_;
    LoadSlot* slot_ = nullptr;
    patshow::CardLines lines_;
    QLabel *name_ = nullptr, *birth_ = nullptr, *insurance_ = nullptr, *street_ = nullptr, *location_ = nullptr,
           *phone_ = nullptr, *mobil_ = nullptr, *mail_label_ = nullptr, *desc_ = nullptr, *phone_icon_ = nullptr;
    QPushButton *edit_ = nullptr, *map_ = nullptr, *sms_ = nullptr, *mail_ = nullptr;
    QWidget* remarks_box_ = nullptr;
};

// The patient window: one closable tab per opened patient.
class PatShow : public QWidget {
    Q_OBJECT
public:
    explicit PatShow(const QString& patnum, QWidget* parent = nullptr);

    // Adds the patient's tab at once with "Wird geladen …"; the record is
    // read once on a worker and handed to the tab's label, container and
    // card when it comes.
    Q_INVOKABLE void open_new(const QString& patnum);
    // -1: the current tab. Tab 0 closes the window with all its tabs.
    void close_current_tab(int index = -1);
    // A web tab at the start page (double click beside the tabs).
    void add_web_tab();

    QTabWidget* tabs() const { return tabs_; }
    PatientContainerTabUI* container(int index) const;
    PatientCard* card(int index) const;
    // The place of a tab's content while its record is read (null for a web tab).
    LoadSlot* load_slot(int index) const;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void drop_all_tabs();
    void fill_tab(QWidget* page, const QString& patnum, const shared::PatientRead& read);

    QTabWidget* tabs_ = nullptr;
};

// Opens a patient in the one patient window of the process, making a new
// window when there is none or it was closed.
void show_patient(const QString& patnum);
// The window show_patient uses (null before the first call or after it was dropped).
PatShow* patient_window();

} // namespace quendal

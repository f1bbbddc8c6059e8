#pragma once

#include "core/registry_keys.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QWidget>

class QHBoxLayout;
class QMenu;
class QPushButton;
class QStackedWidget;

namespace quendal {

class PatientTabUI;

namespace patient_container {

// Registry keys (Host::PatientPage) of pages 1 to 8, by stack index; page 0
// is the document list (an empty key). A page is built with the container
// as parent and offers an invokable set_patient(QJsonObject); pages 6 to 8
// also an invokable load(), called whenever they are shown.
const QList<keys::Key>& page_keys();

// The tools menu opens the record search of this patient (one window per
// container, documents through openfile), and keys::window::kBatchAi and
// kDocumentShare (Host::Window) with args patnum (a number), label, and for
// the document share kind "upload".

// Which page buttons fit into a bar; `widths` are the buttons' minimum
// widths in bar order. The active button always stays; the others follow in
// bar order until the first one that does not fit.
struct BarFit {
    QList<bool> visible;
    QList<int> overflow; // hidden buttons, bar order
};
BarFit fit_bar(const QList<int>& widths, int active, int bar_width, int margin_left, int margin_right,
               int tools_width, int spacing);

// "Patient Nr. <n>", or "<name>, <prename> (Nr. <n>)" when the record is
// that patient's and names one.
QString tools_label(qint64 patnum, const QJsonObject& patient);

} // namespace patient_container

// The workspace of one patient: a bar of page buttons over nine pages.
class PatientContainerTabUI : public QWidget {
    Q_OBJECT
    // Hosts that only know QWidget (the main window's "Patient" tab) set the
    // number and reload through the meta-object.
    Q_PROPERTY(QString patnum READ patnum WRITE set_patnum)
public:
    // Stack indices.
    enum Page { Data = 0, Forms, Emails, Record, Notes, HomeVisits, Reminders, Timeline, Vaccinations, PageCount };

    explicit PatientContainerTabUI(QWidget* parent = nullptr);

    // Keeps the record, loads its documents and hands it to every page; the
    // record gains `nr` and `patnum` (so the caller's copy changes too).
    void set_patient(QJsonObject& patient);
    Q_INVOKABLE void set_patient(const QJsonObject& patient);
    const QJsonObject& patient() const { return patient_; }

    Q_INVOKABLE void createPatTable();
    QString patnum() const;
    void set_patnum(const QString& patnum);
    Q_INVOKABLE void openfile(const QString& file);

    void show_patient_data() { show_page(Data); }
    void show_patient_forms() { show_page(Forms); }
    void show_patient_emails() { show_page(Emails); }
    void show_patient_record() { show_page(Record); }
    void show_patient_notes() {}
    void show_patient_homevisits() { show_page(HomeVisits); }
    void show_patient_reminders() { show_page(Reminders); }
    void show_patient_timeline() { show_page(Timeline); }
    void show_patient_vaccinations() { show_page(Vaccinations); }

    PatientTabUI* patwidget = nullptr;
    QWidget* page(int index) const { return pages_.value(index); }
    int current_page() const;
    QStackedWidget* stack() const { return stack_; }
    QWidget* bar() const { return bar_; }
    QPushButton* tools_button() const { return tools_; }
    // Page buttons in bar order, and their stack indices.
    const QList<QPushButton*>& page_buttons() const { return buttons_; }
    static const QList<int>& bar_order();
    QList<QPushButton*> overflow() const;
    int active_page() const { return active_; }

    // The tools menu as it pops up (owned by the container).
    QMenu* build_tools_menu();
    // Re-runs the overflow rule.
    void refit();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void show_page(int index);
    void style_buttons();
    void open_record_search();
    void open_tool(keys::Key key, bool modal, const QVariantMap& extra);
    qint64 tool_patnum(bool* ok) const;

    QJsonObject patient_;
    QWidget* bar_ = nullptr;
    QHBoxLayout* bar_layout_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QPushButton* tools_ = nullptr;
    QList<QPushButton*> buttons_;
    QList<int> min_widths_;
    QList<int> overflow_;
    QList<QWidget*> pages_;
    QMenu* menu_ = nullptr;
    int active_ = Data;
    bool dark_ = false;
};

} // namespace quendal

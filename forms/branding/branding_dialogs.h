#pragma once

#include "core/edit/record_edit.h"
#include "core/worker_keeper.h"
#include "forms/look/branding.h"
#include "forms/look/editor_palette.h"

#include <QDialog>
#include <QFrame>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QWidget>

class QButtonGroup;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace quendal {
class LoadSlot;
}

namespace quendal::forms {

// A colour input: swatch, "#rrggbb" text and "Wählen …". `changed` is sent
// only for the user's changes and for setValue(v, true).
class ColorField : public QWidget {
    Q_OBJECT
public:
    explicit ColorField(const QString& value = {}, QWidget* parent = nullptr);
    QString value() const { return value_; }
    void setValue(const QString& value, bool emit_changed = false);
    QLineEdit* input() const { return input_; }
    QPushButton* swatch() const { return swatch_; }

Q_SIGNALS:
    void changed(const QString& text);

private:
    void typed(const QString& text);
    void choose();
    void show_swatch();

    QString value_;
    QPushButton* swatch_ = nullptr;
    QLineEdit* input_ = nullptr;
};

// The small head of an online form: logo, practice name and a sample title
// on the two-colour gradient, with a mock send button below.
class HeaderPreview : public QWidget {
    Q_OBJECT
public:
    explicit HeaderPreview(QWidget* parent = nullptr);
    void update_look(const QString& primary, const QString& secondary, const QString& logo, const QString& praxis_name);
    QFrame* head() const { return head_; }
    QLabel* logo_label() const { return logo_; }
    QLabel* name_label() const { return name_; }

private:
    QFrame* head_ = nullptr;
    QLabel* logo_ = nullptr;
    QLabel* name_ = nullptr;
    QPushButton* button_ = nullptr;
};

// "Farben übernehmen": colours suggested from the logo or a website; two
// clicks set the main and the gradient colour.
class ColorSuggestDialog : public QDialog {
    Q_OBJECT
public:
    ColorSuggestDialog(QWidget* parent, const QString& logo_source, const QString& primary,
                       const QString& secondary, const QString& praxis_name);
    QString primary() const { return primary_; }
    QString secondary() const { return secondary_; }
    QStringList suggestions() const { return suggestions_; }
    QLabel* status_line() const { return status_; }
    QLineEdit* address_input() const { return address_; }
    HeaderPreview* preview() const { return preview_; }

public Q_SLOTS:
    void load_website();
    void pick(const QString& color);

private:
    void show_suggestions(const QStringList& colors);
    void update_preview();

    EditorPalette palette_;
    QString logo_;
    QString praxis_name_;
    QString primary_;
    QString secondary_;
    QStringList suggestions_;
    QLineEdit* address_ = nullptr;
    QLabel* status_ = nullptr;
    QRadioButton* to_primary_ = nullptr;
    QRadioButton* to_secondary_ = nullptr;
    QWidget* grid_box_ = nullptr;
    QGridLayout* grid_ = nullptr;
    HeaderPreview* preview_ = nullptr;
};

// "Gestaltung der Online-Formulare": the practice look for every form
// without its own logo or colours. Accepted only once the server took it.
// The look is read on a worker, past the cache, when the dialog opens:
// "Wird geladen …" and "Speichern" off until it is there; a look that could
// not be read says why, with "Erneut laden".
class PraxisBrandingDialog : public QDialog {
    Q_OBJECT
public:
    explicit PraxisBrandingDialog(QWidget* parent = nullptr);
    bool reading() const { return reading_; }
    LoadSlot* load_slot() const { return slot_; }
    bool available() const { return available_; }
    bool took_over() const { return took_over_; }
    QString logo() const { return logo_; }
    ColorField* primary_field() const { return primary_; }
    ColorField* secondary_field() const { return secondary_; }
    QLabel* error_line() const { return error_; }
    HeaderPreview* preview() const { return preview_; }

    bool saving() const { return saving_; }
    // Not while the save runs.
    void reject() override;

public Q_SLOTS:
    // "Speichern": on a worker, the button off meanwhile; accepted once the server took it.
    void save();
    void choose_logo();
    void remove_logo();
    void suggest_colors();

Q_SIGNALS:
    // The answer to "Speichern" was told; saved: the server took the look.
    void save_finished(bool saved);

private:
    struct Read {
        PraxisLook look;
        QString praxis_name;
    };
    void read_look();
    void show_look(const Read& read);
    void take_over_old_look(QString& primary, QString& secondary);
    void refresh();

    EditorPalette palette_;
    bool reading_ = false;
    JobToken read_token_;
    LoadSlot* slot_ = nullptr;
    QList<QWidget*> inputs_; // off until the look is read
    QLabel* unavailable_ = nullptr;
    QLabel* takeover_ = nullptr;
    bool available_ = false;
    bool took_over_ = false;
    bool saving_ = false;
    edit::RecordEdit edit_;
    QString logo_;
    QString praxis_name_;
    QLabel* thumb_ = nullptr;
    QPushButton* remove_ = nullptr;
    ColorField* primary_ = nullptr;
    ColorField* secondary_ = nullptr;
    HeaderPreview* preview_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* save_ = nullptr;
};

// The file of the older per-workstation look (only ever read).
QString old_branding_file();

// The filter of the logo file dialogs.
QString logo_filter();

} // namespace quendal::forms

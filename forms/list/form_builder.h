#pragma once

#include "core/worker_keeper.h"
#include "forms/look/editor_palette.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace quendal::forms {

class FormEditorWindow;

// What one rebuild read, on a worker: the server's forms and categories,
// or the forms kept on this workstation.
struct FormListing {
    bool server = false;
    std::optional<QJsonArray> categories;
    QJsonArray forms;
    QList<QPair<QString, QJsonObject>> local; // path, record; sorted by file name
    QString error; // why the server's forms could not be read; empty when they were
};
FormListing read_form_listing(bool server);

// The groups of a server listing in display order: each a category (null
// for "no category", or the id the category list lacks) and its forms,
// important first, then by title regardless of case.
struct FormGroup {
    QJsonValue category_id;
    QJsonObject category; // empty when unknown or none
    QJsonArray forms;
};
QList<FormGroup> group_forms(const QJsonArray& forms, const QJsonArray& categories);

// "Meine Formulare": the practice's forms by category (server) or the local
// JSON files (no server), rebuilt every 20 s. The reading runs on a worker;
// a tick while one runs starts none.
class FormBuilder : public QWidget {
    Q_OBJECT
public:
    explicit FormBuilder(QWidget* parent = nullptr);

    Q_INVOKABLE void create_new_form();
    Q_INVOKABLE void refresh_form_list();
    // "⚙": the practice look for every form.
    Q_INVOKABLE void edit_praxis_look();

    bool rebuild_running() const { return running_; }
    // The line above the cards saying why the last read failed (hidden after a good one).
    QLabel* failure_line() const { return failure_; }
    QLineEdit* search_input() const { return search_; }
    // The cards currently built (tests and search).
    QList<QWidget*> cards() const;

Q_SIGNALS:
    void list_rebuilt();
    void editor_opened(QWidget* editor);

private:
    void build(const FormListing& listing);
    void clear_list();
    QWidget* card(const QJsonObject& record, bool server, const QString& path);
    void apply_search();
    void open_editor(const QJsonObject& record, bool server, const QString& path);
    void delete_form_card(const QJsonObject& record, bool server, const QString& path);
    FormEditorWindow* make_editor(const QJsonObject& record, const QString& path, const QJsonValue& id,
                                  std::optional<bool> server);

    EditorPalette palette_;
    QLineEdit* search_ = nullptr;
    QLabel* failure_ = nullptr;
    bool shown_server_ = false; // the cards shown are the server's
    QVBoxLayout* column_ = nullptr;
    QTimer* timer_ = nullptr;
    JobToken token_;
    bool running_ = false;
    bool pending_ = false;
    QList<QPointer<QWidget>> cards_;
};

// The window "Formulare": one FormBuilder; closing only hides it.
class FormularTab : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QObject* form_builder READ form_builder CONSTANT)
public:
    explicit FormularTab(QWidget* parent = nullptr);
    QObject* form_builder() const { return builder_; }
    FormBuilder* builder() const { return builder_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    FormBuilder* builder_ = nullptr;
};

} // namespace quendal::forms

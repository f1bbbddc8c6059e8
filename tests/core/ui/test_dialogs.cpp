/*
 * Checks the wrappers around file, colour, print and modal dialogs, and the layout of real message
 * boxes. In the first two tests hooks answer in place of the dialogs, so nothing waits for a user.
 * The last two show a real box, which blocks its caller, so a timer queued beforehand inspects it
 * and presses OK. Values seen inside hooks and timers go into locals of the test and are compared
 * after the call has returned.
 */
#include "core/messages.h"
#include "core/ui/dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPrinter>
#include <QScreen>
#include <QTest>
#include <QTimer>

using namespace quendal;

class TestDialogs : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup()
    {
        // An empty function takes a hook out. The hooks refer to locals of the test that has just
        // ended, so they must not be called again.
        dialogs::set_file_hook({});
        dialogs::set_color_hook({});
        dialogs::set_print_hook({});
        dialogs::set_modal_hook({});
    }

    // Every file question reaches the hook with its mode, and an empty
    // answer means cancelled.
    void fileQuestionsAnsweredByTheHook()
    {
        QList<dialogs::FileRequest> asked;
        QStringList answer{"/tmp/a.pdf", "/tmp/b.pdf"};
        // The list is captured by reference, so clearing it further down changes what the next
        // question is answered with.
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest& r) {
            asked << r;
            return answer;
        });
        QWidget parent;
        // The hook gives two paths, but a question for a single file takes the first; open_files()
        // below returns both.
        QCOMPARE(dialogs::open_file(&parent, "Öffnen", "/tmp", "PDF (*.pdf)"), QString("/tmp/a.pdf"));
        QCOMPARE(dialogs::open_files(&parent, "Öffnen", "/tmp", "PDF (*.pdf)"), answer);
        QCOMPARE(dialogs::save_file(&parent, "Speichern", "/tmp/x.pdf", "PDF (*.pdf)"), QString("/tmp/a.pdf"));
        QCOMPARE(dialogs::choose_folder(&parent, "Ordner", "/tmp"), QString("/tmp/a.pdf"));
        QCOMPARE(asked.size(), 4);
        QCOMPARE(asked[0].mode, dialogs::FileRequest::Mode::Open);
        QCOMPARE(asked[1].mode, dialogs::FileRequest::Mode::OpenMany);
        QCOMPARE(asked[2].mode, dialogs::FileRequest::Mode::Save);
        QCOMPARE(asked[2].proposed, QString("/tmp/x.pdf"));
        QCOMPARE(asked[3].mode, dialogs::FileRequest::Mode::Folder);
        answer.clear();
        // An empty list from the hook becomes an empty path, which callers have to read as
        // cancelled and not as a file name.
        QVERIFY(dialogs::save_file(&parent, "Speichern", "/tmp/x.pdf", {}).isEmpty());
    }

    void colourPrintAndModalAnsweredByTheirHooks()
    {
        // The hook answers with a colour other than the initial one, so the check fails if the
        // initial colour is simply handed back.
        dialogs::set_color_hook([](QWidget*, const QColor& initial, const QString&) { return initial.darker(); });
        QCOMPARE(dialogs::choose_color(nullptr, QColor("#336699"), "Farbe"), QColor("#336699").darker());

        int painted = 0;
        // The hook decides whether the painting function runs, and its return value becomes the
        // result of the call. The print request paints once and gives true, the preview leaves
        // before painting and gives false, so the count ends at 1.
        dialogs::set_print_hook([](QWidget*, QPrinter* printer, const dialogs::PrintRequest& r, const dialogs::Paint& paint) {
            if (r.preview)
                return false; // the user closed the preview
            paint(printer);
            return true;
        });
        QPrinter printer;
        const auto paint = [&painted](QPrinter*) { ++painted; };
        QVERIFY(dialogs::print(nullptr, &printer, "Drucken", paint));
        QVERIFY(!dialogs::print_preview(nullptr, &printer, "Vorschau", paint));
        QCOMPARE(painted, 1);

        QDialog dialog;
        dialogs::set_modal_hook([](QDialog* d) {
            // The mark on the dialog shows that the hook was given this very object.
            d->setProperty("seen", true);
            return int(QDialog::Accepted);
        });
        QCOMPARE(dialogs::run_modal(&dialog), int(QDialog::Accepted));
        QVERIFY(dialog.property("seen").toBool());
        // The hook is still set and would answer Accepted, so Rejected shows that a null dialog is
        // dealt with before the hook is asked.
        QCOMPARE(dialogs::run_modal(nullptr), int(QDialog::Rejected));
    }

    // The informative line follows the text's format: outside text stays
    // text, escaped HTML the caller built is shown as such.
    void messageBoxInformativeLine_data()
    {
        QTest::addColumn<bool>("rich");
        QTest::addColumn<int>("format");
        QTest::newRow("plain") << false << int(Qt::PlainText);
        QTest::newRow("rich") << true << int(Qt::RichText);
    }

    void messageBoxInformativeLine()
    {
        QFETCH(bool, rich);
        QFETCH(int, format);
        // The real box is wanted here, so no message hook may be set; cleanup() resets only the
        // hooks of the dialogs.
        msg::set_hook({});
        // No text format has the value -1, so it remains only if the label was never found.
        int seen_format = -1;
        QString seen_text;
        // Has to be queued before msg::show(), which does not return until the box is closed.
        QTimer::singleShot(0, this, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                    // Qt gives this label its object name inside QMessageBox; the box has no
                    // public access to the label itself.
                    if (auto* label = box->findChild<QLabel*>("qt_msgbox_informativelabel")) {
                        seen_format = int(label->textFormat());
                        seen_text = label->text();
                    }
                    // Ends the box's event loop; without the click the test would hang in
                    // msg::show().
                    box->button(QMessageBox::Ok)->click();
                }
        });
        msg::Request r;
        r.title = "Termin-Details";
        r.text = rich ? "<b>Kontrolle</b>" : "Kontrolle";
        r.informative = "<i>Raum 2</i>";
        r.rich_text = rich;
        QCOMPARE(msg::show(nullptr, r), QMessageBox::Ok);
        QCOMPARE(seen_format, format);
        // The label holds the same string in both rows. Only its format decides whether the tags
        // are shown as characters or applied.
        QCOMPARE(seen_text, QString("<i>Raum 2</i>"));
    }

    // A 254-byte file name in the text: the box stays within the screen and
    // the text still reads as it was given.
    void longNameKeepsTheBoxOnScreen()
    {
        msg::set_hook({});
        int width = -1;
        QString shown;
        QTimer::singleShot(0, this, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                    width = box->width();
                    if (auto* label = box->findChild<QLabel*>("qt_msgbox_label"))
                        shown = label->text();
                    box->button(QMessageBox::Ok)->click();
                }
        });
        // 250 letters and ".pdf" make the 254 bytes. The name has no blank where a line could
        // wrap, so unbroken it would stretch the box.
        const QString text = "Der Name /home/praxis/Export/" + QString(250, 'a') + ".pdf ist zu lang.";
        msg::error(nullptr, text);
        QVERIFY(width > 0);
        QVERIFY2(width <= QApplication::primaryScreen()->availableGeometry().width(), qPrintable(QString::number(width)));
        // Zero-width spaces are allowed in the shown text as invisible places to break a line.
        // With them removed it must equal the input, so nothing may be shortened or replaced.
        shown.remove(QChar(0x200B));
        QCOMPARE(shown, text);
    }
};

QTEST_MAIN(TestDialogs)
#include "test_dialogs.moc"

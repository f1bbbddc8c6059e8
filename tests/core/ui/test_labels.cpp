#include "core/ui/labels.h"

#include <QApplication>
#include <QFont>
#include <QHBoxLayout>
#include <QTest>

#include <functional>

using namespace quendal;

namespace {

using Change = std::function<void(QLabel*)>;

// The sizes a layout asks a label for, at the widths a card passes through.
QList<int> measures(const QLabel* l)
{
    QList<int> out;
    for (const QSize s : {l->sizeHint(), l->minimumSizeHint()})
        out << s.width() << s.height();
    for (int width : {0, 40, 120, 300, 800})
        out << l->heightForWidth(width);
    return out;
}

const QString kLong = QStringLiteral("Bitte lesen Sie die Hinweise der Praxis am Lindenhof sorgfältig, bevor Sie "
                                     "den Bogen ausfüllen und unterschreiben.");

} // namespace

Q_DECLARE_METATYPE(Change)

class TestLabels : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { MeasuredLabel::clear_measures(); }

    // A remembered size is the one QLabel gives, for the label as it is now:
    // every change after a first measuring is measured anew, never answered
    // from the label it was before.
    void measuredLikeQLabel_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("wrap");
        QTest::addColumn<Change>("change");
        const Change none = [](QLabel*) {};
        QTest::newRow("short") << QStringLiteral("Frage 1") << false << none;
        QTest::newRow("long wrapped") << kLong << true << none;
        QTest::newRow("emoji") << QStringLiteral("📷  Foto aufnehmen oder auswählen") << false << none;
        QTest::newRow("new text") << kLong << true << Change([](QLabel* l) { l->setText(QStringLiteral("Kurz")); });
        QTest::newRow("wrap off") << kLong << true << Change([](QLabel* l) { l->setWordWrap(false); });
        QTest::newRow("bold, larger") << kLong << true << Change([](QLabel* l) {
            QFont f = l->font();
            f.setBold(true);
            f.setPixelSize(22);
            l->setFont(f);
        });
        QTest::newRow("style sheet font") << kLong << true
                                          << Change([](QLabel* l) { l->setStyleSheet("font-weight: 600;"); });
        QTest::newRow("margins") << kLong << true << Change([](QLabel* l) { l->setContentsMargins(10, 8, 10, 8); });
        QTest::newRow("indent, margin") << QStringLiteral("Frage 1") << false << Change([](QLabel* l) {
            l->setIndent(12);
            l->setMargin(3);
        });
        QTest::newRow("alignment") << kLong << true << Change([](QLabel* l) { l->setAlignment(Qt::AlignCenter); });
        QTest::newRow("minimum width") << kLong << true << Change([](QLabel* l) { l->setMinimumWidth(260); });
        QTest::newRow("maximum width") << kLong << true << Change([](QLabel* l) { l->setMaximumWidth(200); });
        QTest::newRow("frame") << QStringLiteral("Frage 1") << false
                               << Change([](QLabel* l) { l->setFrameStyle(QFrame::Box | QFrame::Plain); });
        QTest::newRow("rich text") << QStringLiteral("<b>Frage</b> 1") << false
                                   << Change([](QLabel* l) { l->setTextFormat(Qt::RichText); });
        QTest::newRow("selectable") << kLong << true
                                    << Change([](QLabel* l) { l->setTextInteractionFlags(Qt::TextSelectableByMouse); });
    }
    void measuredLikeQLabel()
    {
        QFETCH(QString, text);
        QFETCH(bool, wrap);
        QFETCH(Change, change);
        const auto make = [&](QLabel* l) {
            l->setTextFormat(Qt::PlainText);
            l->setWordWrap(wrap);
            return l;
        };
        QWidget window;
        auto* row = new QHBoxLayout(&window);
        QLabel* plain = make(new QLabel(text));
        MeasuredLabel* measured = static_cast<MeasuredLabel*>(make(new MeasuredLabel(text)));
        // A twin measured first: the cache holds the label's first state.
        MeasuredLabel* twin = static_cast<MeasuredLabel*>(make(new MeasuredLabel(text)));
        row->addWidget(plain);
        row->addWidget(measured);
        row->addWidget(twin);
        QCOMPARE(measures(twin), measures(plain));
        QCOMPARE(measures(measured), measures(plain));
        // Compared with a QLabel made in the changed state: QLabel keeps its
        // own first hints through some changes (a minimum width, selectable
        // text), the measured label gives the sizes of its state now.
        QLabel* changed = make(new QLabel(text));
        row->addWidget(changed);
        change(changed);
        change(measured);
        QCOMPARE(measures(measured), measures(changed));
        // A new label in the changed state, answered from the cache.
        QLabel* fresh = make(new MeasuredLabel(text));
        row->addWidget(fresh);
        change(fresh);
        QCOMPARE(measures(fresh), measures(changed));
    }
};

QTEST_MAIN(TestLabels)
#include "test_labels.moc"

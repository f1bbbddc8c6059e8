/*
 * Builds and runs the program's main window with its tabs, toolbar, menus, status bar and the
 * timers behind clock, chat badge and theme. A tab starts as an empty page; its real widget comes
 * from the Registry when it is first selected, and from then on built_ leads from the tab's kind
 * to the widget that receives patients, reloads and shutdown as contract calls. Patient and BDT
 * reads go through WorkerKeeper, and a job counter or a flag discards or repeats a result that is
 * out of date. The seams have to be set before a window is made, because the constructor already
 * calls one. sauber_beenden() sets shut_down_ once, and late timers and callbacks test it before
 * they act.
 */
#include "core/ui/screen_fit.h"
#include "core/shell/mainwindow.h"

#include "core/audio.h"
#include "core/bdt/bdt_link.h"
#include "core/console.h"
#include "core/shell/appearance.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "core/session/user_prefs.h"
#include "core/session/session.h"
#include "core/process/crash.h"
#include "core/i18n/i18n.h"
#include "core/i18n/i18n_base.h"
#include "core/process/logging.h"
#include "core/messages.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/net/servcon.h"
#include "core/net/shared_reads.h"
#include "core/startup/shutdown.h"
#include "core/ui/unsaved_input.h"
#include "core/ui/dialogs.h"
#include "core/net/urlcodec.h"
#include "core/worker_keeper.h"

#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPixmapCache>
#include <QStyleOption>
#include <QSvgRenderer>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QScopedValueRollback>
#include <QScreen>
#include <QShortcut>
#include <QStatusBar>
#include <QResizeEvent>
#include <QStyle>
#include <QStyleOptionTab>
#include <QTabBar>
#include <QTabWidget>
#include <QApplication>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

namespace quendal {

namespace {

const Logger& mainwindow_log()
{
    static const Logger l("window");
    return l;
}

// An SVG icon read when it is first drawn, then kept in the pixmap cache.
// Qt's own SVG icon engine reads each file once to check it as the icon is
// made and again to draw it, and is a plugin loaded for the first one; the
// window makes all its icons before its first paint.
class SvgIconEngine : public QIconEngine {
public:
    // Existence is tested once, here. An icon whose file is absent reports itself as null from
    // then on and never reaches the renderer, even if the file turns up later.
    explicit SvgIconEngine(const QString& path) : path_(path), exists_(QFileInfo::exists(path)) {}

    // A copy made after the first paint shares the renderer already read; one made before it has
    // an empty pointer and reads the file for itself when it is drawn.
    QIconEngine* clone() const override { return new SvgIconEngine(*this); }
    bool isNull() override { return !exists_; }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        // The real size is known only once the image has been fitted, so asking for it renders the
        // pixmap. The result lands in the pixmap cache, so a following paint of the same size
        // costs no second rendering.
        return pixmap(size, mode, state).size();
    }
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        // The pixmap is asked for in device pixels: a 20 × 20 rect on a screen with ratio 2 gets a
        // 40 × 40 image, which is then drawn into the 20 × 20 rect and stays sharp.
        QSize size = rect.size();
        if (painter->device())
            size *= painter->device()->devicePixelRatio();
        painter->drawPixmap(rect, pixmap(size, mode, state));
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        if (!exists_ || size.isEmpty())
            return {};
        // The path is part of the key, and with it the theme folder, so the dark and the light
        // image of one name do not displace each other. Size, mode and state follow, since each
        // combination is a pixmap of its own.
        const QString key = QStringLiteral("quendal_svg_%1_%2x%3_%4_%5")
                                .arg(path_)
                                .arg(size.width())
                                .arg(size.height())
                                .arg(int(mode))
                                .arg(int(state));
        QPixmap pm;
        if (QPixmapCache::find(key, &pm))
            return pm;
        if (!renderer_)
            renderer_ = std::make_shared<QSvgRenderer>(path_);
        // A file that cannot be parsed gives an empty pixmap. The renderer is kept all the same,
        // so later paints by this engine do not read the file again.
        if (!renderer_->isValid())
            return {};
        // The drawing keeps its proportions: a default size of 24 × 12 asked for at 40 × 40
        // becomes 40 × 20. An SVG that states no usable size fills what was asked for.
        QSize fit = renderer_->defaultSize();
        if (fit.isEmpty())
            fit = size;
        else
            fit.scale(size, Qt::KeepAspectRatio);
        pm = QPixmap(fit);
        pm.fill(Qt::transparent);
        {
            // The inner block ends the painter before the pixmap goes on to the style and the
            // cache; a pixmap should not be copied while a painter is still active on it.
            QPainter p(&pm);
            renderer_->render(&p);
        }
        // Disabled, active and selected looks are derived by the application style from the normal
        // drawing, with the palette of the moment. If the style gives nothing, the normal drawing
        // is used.
        if (mode != QIcon::Normal) {
            QStyleOption opt(0);
            opt.palette = QGuiApplication::palette();
            const QPixmap generated = QApplication::style()->generatedIconPixmap(mode, pm, &opt);
            if (!generated.isNull())
                pm = generated;
        }
        QPixmapCache::insert(key, pm);
        return pm;
    }

private:
    QString path_;
    bool exists_;
    std::shared_ptr<QSvgRenderer> renderer_; // read at the first paint, shared by copies
};

// The returned QIcon takes ownership of the engine. No file content is read here, only the
// existence check is made.
QIcon svg_icon(const QString& path)
{
    return QIcon(new SvgIconEngine(path));
}



// The one set of hooks through which other subsystems are reached. Being local to the function it
// exists from the first call on, whatever the order of static initialisation. A hook may be empty:
// the code here tests each one before calling it and otherwise leaves that function out.
MainWindowSeams& seams_slot()
{
    static MainWindowSeams s;
    return s;
}

bool is_placeholder(const QWidget* w)
{
    return w && w->objectName() == QLatin1String(kPlaceholderName);
}

// A window of another subsystem through the registry. Until its factory is
// registered the placeholder is made a window of its own, so it never lands
// inside the main window.
QWidget* make_window(const QString& key, QWidget* parent, const QVariantMap& args = {})
{
    QWidget* w = Registry::instance().create(Host::Window, key, parent, args);
    if (is_placeholder(w)) {
        w->setWindowFlag(Qt::Window, true);
        // Callers that merely show a window do not keep track of it, so a placeholder deletes
        // itself when it is closed. run_modal() takes this back, because there the frame owns the
        // widget.
        w->setAttribute(Qt::WA_DeleteOnClose);
        w->resize(480, 200);
    }
    return w;
}

// Runs a registered window modally; a widget that is no dialog is framed by one.
int run_modal(QWidget* w)
{
    // A real dialog runs its own loop and its result code is passed on. What is no dialog goes
    // into the frame below, whose Close button leads to reject().
    if (auto* dialog = qobject_cast<QDialog*>(w)) {
        const int result = dialog->exec();
        if (!dialog->testAttribute(Qt::WA_DeleteOnClose))
            dialog->deleteLater();
        return result;
    }
    // The frame lives on the stack and becomes the parent of w, so w is destroyed with it on
    // return. A caller must not touch w after this call if it was no dialog.
    QDialog frame(w->parentWidget());
    frame.setWindowTitle(w->windowTitle());
    auto* layout = new QVBoxLayout(&frame);
    // Closing must not delete the widget while the frame still holds it. The window flag goes too,
    // or the widget would stay a window of its own instead of sitting in the frame's layout.
    w->setAttribute(Qt::WA_DeleteOnClose, false);
    w->setWindowFlag(Qt::Window, false);
    w->setParent(&frame);
    layout->addWidget(w);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &frame);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &frame, &QDialog::reject);
    layout->addWidget(buttons);
    return frame.exec();
}

// show() alone does nothing for a window that is already open behind others; raising and
// activating bring it to the front and give it the keyboard.
void show_raise(QWidget* w)
{
    w->show();
    w->raise();
    w->activateWindow();
}

// Through core/audio on a worker: without a device or a decoder the signal
// is a log line, never a crash or a wait on the GUI thread.
class DeviceSoundPlayer : public SoundPlayer {
public:
    void play(const QString& file) override
    {
        // One playback runs at a time and a new one ends it: a signal must not
        // cut off a recording the user is listening to.
        if (audio::player::playing())
            return;
        // The file is read once and its bytes are kept, so a repeated signal does not go to the
        // disk again. Another path, or an earlier read that gave no bytes, leads to a new read.
        if (file != file_ || bytes_.isEmpty()) {
            QFile f(file);
            if (!f.open(QIODevice::ReadOnly)) {
                failed(QStringLiteral("Datei nicht lesbar: ") + file);
                return;
            }
            bytes_ = f.readAll();
            file_ = file;
        }
        // The callback captures nothing and failed() is static, so a playback that ends after this
        // player is gone still has nothing of it to touch.
        audio::player::play(bytes_, nullptr, [](const audio::PlaybackResult& r) {
            if (!r.error.isEmpty())
                failed(r.error);
        });
    }

private:
    static void failed(const QString& reason)
    {
        mainwindow_log().warning(QStringLiteral("Signalton konnte nicht abgespielt werden: ") + reason);
    }

    QString file_;
    QByteArray bytes_;
};

// One row per possible tab, in the order in which they stand on screen: title, permission, icon
// file, kind, and whether the factory gets the main window as parent. The titles are only marked
// for translation here; add_tabs() translates them, since the language need not be set when this
// table is initialised.
const std::array<MainTab, 9> kTabs{{
    {tr_noop("Dashboard"), "tabs.dashboard", "dashboard.svg", keys::tab::kDashboard, true},
    {tr_noop("Patient"), "tabs.patient", "patient30.svg", keys::tab::kPatient, true},
    {tr_noop("Archiv"), "tabs.archiv", "scanner.svg", keys::tab::kArchiv, false},
    {tr_noop("Diktieren"), "tabs.diktieren", "speech.svg", keys::tab::kSpeech, true},
    {tr_noop("Chat"), "tabs.chat", "chat.svg", keys::tab::kChat, false},
    {tr_noop("E-Mail"), "tabs.email", "email-20.svg", keys::tab::kEmail, false},
    {tr_noop("Kalender"), "tabs.kalender", "calendar.svg", keys::tab::kKalender, false},
    {tr_noop("Aufgaben"), "tabs.aufgaben", "tasks.svg", keys::tab::kAufgaben, true},
    {tr_noop("Reise"), "tabs.tropmed", "tropmed.svg", keys::tab::kTropmed, true},
}};

// Looks a kind up in the table. An unknown kind gives null, which the callers here answer with an
// empty icon name or a null parent.
const MainTab* tab_row(const QString& kind)
{
    for (const MainTab& t : kTabs)
        if (kind == QLatin1String(t.kind))
            return &t;
    return nullptr;
}

// The main tabs as wide as the style sheet asks where the window has room;
// on a small or scaled screen narrower, down to their own text, so that all
// of them stay in view without scroll arrows; where even that is too wide,
// their texts are cut with "…" and shown whole as tooltip.
class MainTabBar : public QTabBar {
public:
    // The bar's parent is the tab widget, and tabSizeHint() takes the room to share out from that
    // parent's width.
    explicit MainTabBar(QWidget* parent) : QTabBar(parent)
    {
        setElideMode(Qt::ElideRight);
        // The selected tab is the one that is never cut.
        connect(this, &QTabBar::currentChanged, this, [this] { refit_soon(); });
    }

    // Lays the tabs out for the room there is now.
    void refit()
    {
        // Cleared first, so that a change arriving after this layout can queue the next one.
        pending_ = false;
        // The new layout calls tabLayoutChange() again. Without this flag each refit would queue
        // another, and the bar would never come to rest.
        const QScopedValueRollback<bool> busy(refitting_, true);
        setElideMode(elideMode()); // a new layout of the tabs
        for (int i = 0; i < count(); ++i) {
            QStyleOptionTab opt;
            initStyleOption(&opt, i);
            const QRect text = style()->subElementRect(QStyle::SE_TabBarTabText, &opt, this);
            // The bold width is compared for every tab, selected or not. A text that just fits in
            // regular type therefore already counts as cut and gets its tooltip; one that fits in
            // bold has its tooltip taken away.
            const bool cut = bold_advance(tabText(i)) > text.width();
            const QString tip = cut ? tabText(i) : QString();
            if (tabToolTip(i) != tip)
                setTabToolTip(i, tip);
        }
    }

    // Tabs added in a row before the bar is shown: every insert lays out
    // all tabs so far, which no one sees; the layout is made once at the end.
    void add_in_batch(const std::function<void()>& add)
    {
        {
            // While this is set tabSizeHint() answers 1 × 1 without measuring anything. The scope
            // ends before the layout below, which needs the real sizes.
            const QScopedValueRollback<bool> batch(batch_, true);
            add();
        }
        setElideMode(elideMode()); // lays the tabs out again
        updateGeometry();
    }

protected:
    QSize tabSizeHint(int index) const override
    {
        // Keeps the insertions cheap: the full calculation looks at all tabs for each single one,
        // so its cost would grow with every tab added.
        if (batch_)
            return {1, 1};
        QSize hint = QTabBar::tabSizeHint(index);
        const QWidget* room = parentWidget();
        const int n = count();
        // With an even share at least as wide as the style asks, nothing is narrowed. Nine tabs
        // with a hint of 115 need 1035 px of room; at 1034 the integer division gives 114 and the
        // calculation below begins.
        if (!room || n == 0 || room->width() / n >= hint.width())
            return hint;
        QList<int> need;
        int total = 0;
        for (int i = 0; i < n; ++i) {
            // What a tab needs is its bold text with padding and icon, but no more than the
            // style's own width, so a very long name gains nothing over the hint.
            need << std::min(natural_width(i), hint.width());
            total += need.last();
        }
        // 8 px of the room are held back, so the sum of the widths stays below the full width of
        // the tab widget.
        const int width = room->width() - 8;
        if (total > width) {
            // The selected tab keeps its whole bold text; the others share
            // the rest, the longest cut first: a short name ("Chat") stays
            // whole where a long one gives up a few letters.
            const int current = currentIndex();
            if (index == current)
                return {need[index], hint.height()};
            // Without a valid selection no tab is spared: others then holds the needs of all tabs
            // and the whole width is shared among them.
            const bool chosen = current >= 0 && current < n;
            QList<int> others;
            for (int i = 0; i < n; ++i)
                if (i != current || !chosen)
                    others << need[i];
            std::sort(others.begin(), others.end());
            // The shortest needs are served first, and what is left is capped evenly. With 200 px,
            // a selected tab of 100 and others of 30, 60 and 90, 100 px remain: 30 × 3 fits and
            // leaves 70 for two, 60 × 2 does not, so the cap is 35. The widths are 100, 30, 35 and
            // 35, together 200.
            int left = std::max(0, width - (chosen ? need[current] : 0));
            int cut = int(others.size());
            for (int w : others) {
                if (w * cut > left)
                    break;
                left -= w;
                --cut;
            }
            const int cap = cut > 0 ? left / cut : need[index];
            // At least one pixel, even where the selected tab alone takes up the whole width and
            // the cap comes to 0.
            return {std::max(1, std::min(need[index], cap)), hint.height()};
        }
        // Tabs whose text needs more than an even share take it; the others
        // share what is left.
        int left = width, rest = n;
        QList<int> sorted = need;
        std::sort(sorted.begin(), sorted.end(), std::greater<int>());
        for (int w : sorted) {
            if (rest == 0 || w <= left / rest)
                break;
            left -= w;
            --rest;
        }
        const int share = rest > 0 ? left / rest : 0;
        // A tab gets its need or the share, whichever is larger, but never more than the style's
        // width; room beyond that stays empty.
        hint.setWidth(std::min(hint.width(), std::max(need[index], share)));
        return hint;
    }
    // The same as the normal size: a smaller minimum would let the bar shrink tabs by its own
    // rules instead of the sharing above.
    QSize minimumTabSizeHint(int index) const override { return tabSizeHint(index); }
    // A tab added, renamed or given another icon: the widths anew, once
    // the change is done.
    void tabLayoutChange() override
    {
        QTabBar::tabLayoutChange();
        if (!refitting_)
            refit_soon();
    }

private:
    void refit_soon()
    {
        // Several changes in one pass of the event loop lead to one refit. The zero timer runs it
        // after the change that caused it has finished, when texts, icons and selection are
        // consistent.
        if (pending_)
            return;
        pending_ = true;
        QTimer::singleShot(0, this, [this] { refit(); });
    }

    // The text in bold (the selected tab's) with its icon and padding.
    int natural_width(int index) const
    {
        // The style's horizontal padding counts in full. An icon adds its own width and 4 px of
        // gap; a tab without an icon adds nothing.
        const int pad = style()->pixelMetric(QStyle::PM_TabBarTabHSpace, nullptr, this);
        const int icon = tabIcon(index).isNull() ? 0 : iconSize().width() + 4;
        return bold_advance(tabText(index)) + pad + icon;
    }

    // A text's width in bold, as the tab is drawn when selected; measured
    // once per text and font. Every layout asks each tab for its width and
    // each answer needs all tabs' widths: shaping the texts anew each time
    // made building the tab row the main window's largest cost.
    int bold_advance(const QString& text) const
    {
        // The text alone is the key, which holds only as long as font and style stay the same;
        // changeEvent() empties the table when either changes.
        if (const auto it = advances_.constFind(text); it != advances_.cend())
            return *it;
        QFont bold = font();
        bold.setBold(true);
        return *advances_.insert(text, QFontMetrics(bold).horizontalAdvance(text));
    }

    void changeEvent(QEvent* event) override
    {
        // Emptied before the base class handles the event, because a layout made there would
        // otherwise still use widths of the old font.
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
            advances_.clear();
        QTabBar::changeEvent(event);
    }

    // Mutable because the size hints that fill it are const.
    mutable QHash<QString, int> advances_;
    bool batch_ = false;
    bool refitting_ = false;
    bool pending_ = false;
};

// Puts the bar above into a tab widget and refits it at once on every resize, since the widths
// depend on the width of this widget and not on the tabs alone.
class MainTabWidget : public QTabWidget {
public:
    explicit MainTabWidget(QWidget* parent) : QTabWidget(parent), bar_(new MainTabBar(this)) { setTabBar(bar_); }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QTabWidget::resizeEvent(event);
        bar_->refit();
    }

private:
    MainTabBar* bar_;
};

} // namespace

// ---------------------------------------------------------------- free functions

MainWindowApi* find_main_window(const QObject* from)
{
    // Climbs the parent chain, starting with the object itself. Null comes back for a null
    // argument and for an object with no main window above it, such as a window made without a
    // parent.
    for (const QObject* o = from; o; o = o->parent()) {
        if (auto* w = dynamic_cast<const MainWindow*>(o))
            return const_cast<MainWindow*>(w);
    }
    return nullptr;
}

const std::array<MainTab, 9>& main_tabs()
{
    return kTabs;
}

std::unique_ptr<SoundPlayer> make_sound_player()
{
    return std::make_unique<DeviceSoundPlayer>();
}

// Replaces the whole set: a hook not filled in the new one is empty afterwards. The session hook
// is read in the constructor of MainWindow, so a set given later does not attach a window that
// already exists.
void set_main_window_seams(MainWindowSeams seams)
{
    seams_slot() = std::move(seams);
}

const MainWindowSeams& main_window_seams()
{
    return seams_slot();
}


// ---------------------------------------------------------------- construction

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent)
{
    // Left only through the quit command: no close or full-screen button.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowMaximizeButtonHint);
    auto* quit = new QShortcut(QKeySequence::Quit, this);
    connect(quit, &QShortcut::activated, this, &MainWindow::quit_confirmation);

    // The context object matters for this and the other single shots: Qt drops the call if the
    // window is destroyed before the time is up.
    QTimer::singleShot(interval_ms("mainwindow.settings_delay", 100), this, &MainWindow::read_workstation_settings);

    // Has to stand before build_tabs() and build_toolbar(), which form their icon paths and page
    // colours from it.
    icon_folder_ = appearance::theme_name();
    const bool dark = icon_folder_ == QLatin1String("dark");
    setWindowIcon(svg_icon(icon_path(icon_folder_, QStringLiteral("patient.svg"))));
    const QString bg = dark ? QStringLiteral("rgb(45, 45, 45)") : QStringLiteral("rgb(248, 248, 248)");
    const QString text = dark ? QStringLiteral("rgb(240, 240, 240)") : QStringLiteral("rgb(40, 40, 40)");
    const QString border = dark ? QStringLiteral("rgb(80, 80, 80)") : QStringLiteral("rgb(200, 200, 200)");
    const QString header = dark ? QStringLiteral("rgb(35, 35, 35)") : QStringLiteral("rgb(240, 240, 240)");
    const QString card = dark ? QStringLiteral("rgb(55, 55, 55)") : QStringLiteral("rgb(255, 255, 255)");

    toolbar_ = new QToolBar(quendal::tr("Uhr"), this);
    toolbar_->setObjectName(QStringLiteral("Uhr"));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    // Without this a right click would reach the main window's own menu, in which the toolbar can
    // be switched off.
    toolbar_->setContextMenuPolicy(Qt::PreventContextMenu);

    side_container_ = new QWidget(this);
    side_container_->setObjectName(QStringLiteral("sidePanelContainer"));
    // As wide as the panel in it: 273 px shown, 50 px collapsed.
    side_container_->setFixedWidth(273);
    auto* side_layout = new QVBoxLayout(side_container_);
    side_layout->setContentsMargins(0, 0, 0, 0);

    tabs_ = new MainTabWidget(this);
    tabs_->setTabShape(QTabWidget::Triangular);
    tabs_->tabBar()->setObjectName(QStringLiteral("mainTabBar"));
    build_tabs();
    // Connected after build_tabs(), so the selection Qt makes with the first page builds nothing
    // yet. building_ keeps out the signals that replace_placeholder() causes by removing and
    // inserting a page.
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
        if (!building_)
            lazy_build(index);
    });
    // Builds the first tab shortly after the window is up, so that constructing it does not delay
    // the first appearance.
    QTimer::singleShot(interval_ms("mainwindow.first_tab", 200), this, [this] { lazy_build(0); });
    QTimer::singleShot(interval_ms("mainwindow.early_chat", 2000), this, &MainWindow::early_chat_build);

    auto* central = new QWidget(this);
    auto* row = new QHBoxLayout(central);
    row->setContentsMargins(4, 4, 4, 4);
    row->addWidget(tabs_, 1);
    row->addWidget(side_container_);
    setCentralWidget(central);

    setWindowTitle(QString::fromUtf8(APP_NAME) + QStringLiteral(" (Ver. ") + config::version()
                   + QStringLiteral(")"));

    clock_timer_ = new QTimer(this);
    connect(clock_timer_, &QTimer::timeout, this, &MainWindow::tick_clock);
    clock_timer_->start(interval_ms("mainwindow.clock", 1000));
    patient_timer_ = new QTimer(this);
    connect(patient_timer_, &QTimer::timeout, this, &MainWindow::tick_patient_time);
    patient_timer_->start(interval_ms("mainwindow.patient_time", 1000));
    chat_timer_ = new QTimer(this);
    connect(chat_timer_, &QTimer::timeout, this, &MainWindow::check_chat_badge);
    chat_timer_->start(interval_ms("mainwindow.chat_badge", 5000));
    appearance_timer_ = new QTimer(this);
    connect(appearance_timer_, &QTimer::timeout, this, &MainWindow::check_appearance);
    appearance_timer_->start(interval_ms("mainwindow.appearance", 1000));

    // At least 1333 × 800, unless the screen is smaller (1366 × 768): then
    // as large as its available area with the title bar.
    const QSize least = fit_to_screen(QSize(1333, 800));
    QScreen* screen = QGuiApplication::primaryScreen();
    setMinimumSize(least);
    build_menus();
    build_toolbar();
    addToolBar(Qt::TopToolBarArea, toolbar_);
    if (screen) {
        const QRect area = screen->availableGeometry();
        resize(least);
        // Centres the window in the available area. With 1333 × 800 on an area of 1920 × 1040 the
        // centre is (959, 519), half the size is 666 and 400, and the corner lies at (293, 119).
        move(area.center() - QPoint(least.width() / 2, least.height() / 2));
    }
    // One style sheet for the whole window (per-widget sheets cost start-up
    // time), set once its widgets exist: widgets made under a sheet measure
    // themselves through it again for every tab and button added.
    // The tab sizes hold for the main tabs only: the window's sheet reaches
    // every window opened over it, whose tabs measure their own texts.
    setStyleSheet(main_tab_rules() + QStringLiteral("QTabWidget::pane { border: 1px solid %1; background: %2; }"
                                 "QWidget#sidePanelContainer { background: %3; }"
                                 "QStatusBar { background: %4; color: %5; }"
                                 "QToolBar#Uhr QToolButton { border: none; }")
                      .arg(border, bg, card, header, text));
    show();

    // Comes last: the session monitor may call back into this window, and on_connection_changed()
    // and the others expect the tabs, the toolbar and the status bar to exist.
    if (const auto& attach = main_window_seams().attach_session)
        attach(this);
}

QString MainWindow::main_tab_rules()
{
    // Bound to the object name given to the bar in the constructor. Renaming the bar without
    // changing this text would quietly drop the widths and the bold selection.
    return QStringLiteral("QTabBar#mainTabBar::tab { height: 35px; width: 115px; }"
                          "QTabBar#mainTabBar::tab:selected { font-weight: bold; }");
}

MainWindow::~MainWindow()
{
    // Does nothing if the window was closed properly before. It covers a window deleted without a
    // close event, while its members still exist.
    sauber_beenden();
}

QStatusBar* MainWindow::status_bar() const
{
    // Qt's statusBar() is not const because it creates the bar on the first call; the cast lets
    // const callers reach it.
    return const_cast<MainWindow*>(this)->statusBar();
}

QString MainWindow::icon_path(const QString& folder, const QString& file)
{
    return config::resource_path(QStringLiteral("img/") + folder + QLatin1Char('/') + file);
}

QString MainWindow::user_label_for(const QJsonObject& user)
{
    QStringList parts;
    // Joins the filled parts with single spaces. Values that are no strings, blanks and the words
    // "null" and "none" in any case are left out: title "Dr.", prename "None" and name " Muster "
    // give "Dr. Muster".
    for (const char* key : {"title", "prename", "name"}) {
        const QJsonValue v = user.value(QLatin1String(key));
        const QString s = v.isString() ? v.toString().trimmed() : QString();
        if (!s.isEmpty() && s.compare(QLatin1String("null"), Qt::CaseInsensitive) != 0
            && s.compare(QLatin1String("none"), Qt::CaseInsensitive) != 0)
            parts << s;
    }
    return parts.join(QLatin1Char(' '));
}

QString MainWindow::user_label_text() const
{
    return user_label_ ? user_label_->text() : QString();
}

QString MainWindow::clock_text() const
{
    return clock_label_ ? clock_label_->text() : QString();
}

void MainWindow::set_side_panel(QWidget* panel)
{
    auto* layout = side_container_->layout();
    // takeAt() hands the layout item over, so it is deleted here. The widget goes by
    // deleteLater(), since the change may be asked for from the old panel's own code.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
    if (panel) {
        layout->addWidget(panel);
        // Lifts the fixed width set in the constructor, so that the container follows the width of
        // the panel when it opens or collapses. With a null panel the container stays empty and
        // its width is left alone.
        side_container_->setMinimumWidth(0);
        side_container_->setMaximumWidth(QWIDGETSIZE_MAX);
        side_container_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    }
}

void MainWindow::set_sound_player(std::unique_ptr<SoundPlayer> player)
{
    // The window owns the player. check_chat_badge() makes the device player only when none is
    // set, so one given before the first signal is the one used.
    sound_ = std::move(player);
}

// ---------------------------------------------------------------- tabs

void MainWindow::build_tabs()
{
    // The cast is dynamic because the bar class has no meta object of its own. With any other bar
    // the tabs are simply added one by one.
    if (auto* bar = dynamic_cast<MainTabBar*>(tabs_->tabBar())) {
        bar->add_in_batch([this] { add_tabs(); });
        return;
    }
    add_tabs();
}

void MainWindow::add_tabs()
{
    const bool dark = icon_folder_ == QLatin1String("dark");
    for (const MainTab& t : kTabs) {
        // A tab without permission leaves no gap, so the index on screen is not the row in the
        // table: without the dashboard, Patient is tab 0. placeholders_ and kinds_ hold the link
        // between index and kind, and later code must ask them.
        if (!config::has_permission(QLatin1String(t.permission)))
            continue;
        auto* page = new QWidget;
        page->setAutoFillBackground(true);
        QPalette pal = page->palette();
        pal.setColor(QPalette::Window, dark ? QColor(45, 45, 45) : QColor(248, 248, 248));
        page->setPalette(pal);
        const QString kind = QLatin1String(t.kind);
        const int index = tabs_->addTab(page, quendal::tr(t.title));
        placeholders_.insert(index, kind);
        // Before set_tab_icon(), because tab_icon_name() looks up the index of the chat tab in
        // this list.
        kinds_.append(kind);
        set_tab_icon(index, tab_icon_name(kind));
        if (kind == keys::tab::kChat)
            chat_index_ = index;
    }
}

QString MainWindow::tab_icon_name(const QString& kind) const
{
    const MainTab* row = tab_row(kind);
    if (!row)
        return {};
    const int index = kinds_.indexOf(kind);
    // Unread chat shows its own icon as long as the tab is not the one in front. In all other
    // cases the icon comes from the table.
    if (kind == keys::tab::kChat && !chatchecked_ && (index < 0 || tabs_->currentIndex() != index))
        return QStringLiteral("new.svg");
    return QLatin1String(row->icon);
}

void MainWindow::set_tab_icon(int index, const QString& file)
{
    icon_files_[index] = file;
    tabs_->setTabIcon(index, svg_icon(icon_path(icon_folder_, file)));
}

// Returns the widget for a kind and builds it at most once if a factory exists. A failure is null
// with *failed set, and the caller then keeps the empty page. Without a factory the registry's
// placeholder is returned as a success, but it is not entered in built_, so patients and reloads
// are not sent to it.
QWidget* MainWindow::build_tab_widget(const QString& kind, bool* failed)
{
    *failed = false;
    if (QWidget* existing = built_.value(kind))
        return existing;
    const MainTab* row = tab_row(kind);
    const bool has_factory = Registry::instance().has(Host::Tab, kind);
    QWidget* w = nullptr;
    try {
        w = Registry::instance().create(Host::Tab, kind, row && row->window_is_owner ? this : nullptr);
    } catch (...) {
        // The crash log and the report offer; the placeholder stays and the
        // next selection tries again.
        crash::handle_current_exception("MainWindow::lazy_build");
        *failed = true;
        return nullptr;
    }
    // A placeholder although a factory is registered means that the factory failed. It is deleted
    // here, since it has not been put into the tab widget yet.
    if (has_factory && is_placeholder(w)) {
        // The factory gave nothing: same as a failure.
        mainwindow_log().warning(QStringLiteral("Tab %1 konnte nicht gebaut werden").arg(kind));
        delete w;
        *failed = true;
        return nullptr;
    }
    if (has_factory)
        built_.insert(kind, w);
    return w;
}

// Swaps the empty page at an index for the built widget, keeping title, icon and position. The
// index stays valid for kinds_ and chat_index_ because the page goes back in at the same place.
// make_current decides whether this tab or the one selected before is in front afterwards.
void MainWindow::replace_placeholder(int index, QWidget* built, bool make_current)
{
    const int current = tabs_->currentIndex();
    // Removing, inserting and selecting each can emit currentChanged. The flag keeps those signals
    // from lazy_build(), which would otherwise start building the neighbouring tab that is current
    // for a moment.
    building_ = true;
    QWidget* old = tabs_->widget(index);
    const QString title = tabs_->tabText(index);
    const QIcon icon = tabs_->tabIcon(index);
    tabs_->removeTab(index);
    tabs_->insertTab(index, built, icon, title);
    placeholders_.remove(index);
    tabs_->setCurrentIndex(make_current ? index : current);
    building_ = false;
    // removeTab() takes the page out without deleting it. The deletion is deferred, because the
    // page may still have events waiting.
    if (old && old != built)
        old->deleteLater();
}

void MainWindow::lazy_build(int index)
{
    // An index of -1 arrives when there is no tab at all, for instance for a user without any tab
    // permission.
    if (shut_down_ || index < 0 || index >= tabs_->count())
        return;
    if (placeholders_.contains(index) && !building_) {
        const QString kind = placeholders_.value(index);
        bool failed = false;
        QWidget* w = build_tab_widget(kind, &failed);
        if (!failed && w) {
            replace_placeholder(index, w, true);
            // The patient tab exists from here on, so a number that arrived before it can now be
            // loaded.
            if (kind == keys::tab::kPatient)
                load_pending_patient();
        }
    }
    // Called once per selection, also when the build failed, so that listeners to tab_switched
    // follow the tab that is in front.
    on_tab_changed(index);
}

void MainWindow::on_tab_changed(int index)
{
    // Leaving the chat counts as having read it: the counter goes to 0. Entering it alone leaves
    // the counter as it is, and check_chat_badge() stays silent because the chat is in front.
    if (chat_index_ >= 0 && last_index_ == chat_index_ && index != chat_index_) {
        config::set_newchat(0);
        chatchecked_ = true;
    }
    if (chat_index_ >= 0 && index == chat_index_) {
        chatchecked_ = true;
        set_tab_icon(chat_index_, tab_icon_name(keys::tab::kChat));
    }
    last_index_ = index;
    Q_EMIT tab_switched(index, kinds_.value(index));
}

// Builds the chat in the background, without bringing it to the front, so that the first click on
// it finds it ready. Nothing happens without a chat tab or if the user opened it earlier; a failed
// build leaves the page for the next selection.
void MainWindow::early_chat_build()
{
    if (shut_down_ || chat_index_ < 0 || !placeholders_.contains(chat_index_) || built_.contains(keys::tab::kChat))
        return;
    bool failed = false;
    QWidget* w = build_tab_widget(keys::tab::kChat, &failed);
    if (failed || !w)
        return;
    replace_placeholder(chat_index_, w, false);
    if (QWidget* dash = built_.value(keys::tab::kDashboard)) {
        try {
            contract::call(dash, keys::contract::kLoadChat);
        } catch (...) {
            console(QStringLiteral("Chat im Dashboard konnte nicht geladen werden: ") + what_of_current());
        }
    }
}

void MainWindow::load_pending_patient()
{
    QWidget* tab = built_.value(keys::tab::kPatient);
    if (!tab || pending_patnum_.isEmpty())
        return;
    // Taken out of the member before the read starts, so that one number leads to one read.
    const QString patnum = pending_patnum_;
    pending_patnum_.clear();
    // A newer request supersedes a running one; its answer is dropped.
    const quint64 job = ++patient_job_;
    QPointer<QWidget> target(tab);
    WorkerKeeper::instance().run<shared::PatientRead>(
        this, [patnum] { return shared::read_patient(patnum); },
        [this, job, patnum, target](const shared::PatientRead& read) {
            // The counter has moved on if a newer patient was delivered or the window is shutting
            // down. With a read running as job 1, deliver_patient() raises it to 2 and the answer
            // of job 1 is dropped.
            if (job != patient_job_ || !target)
                return;
            // A read that failed is no new patient: the tab keeps what it
            // shows, the status bar says why.
            if (read.failed()) {
                show_status_raw(quendal::tr("Patient {0} konnte nicht geladen werden: {1}")
                                    .replace(QStringLiteral("{0}"), patnum)
                                    .replace(QStringLiteral("{1}"), read.error));
                return;
            }
            give_patient_tab(target.data(), patnum, read.record);
        });
}

// Two ways into the tab: a record with content is handed over as a whole, with the number written
// into both of its keys. An empty one gives the tab just the number and has it build its table
// from that. An exception ends in the console and does not reach the caller.
void MainWindow::give_patient_tab(QWidget* tab, const QString& patnum, QJsonObject record)
{
    try {
        if (!record.isEmpty()) {
            record.insert(QStringLiteral("nr"), patnum);
            record.insert(QStringLiteral("patnum"), patnum);
            contract::call(tab, keys::contract::kSetPatientRecord, record);
        } else {
            tab->setProperty(keys::contract::kPatnumProperty, patnum);
            contract::call(tab, keys::contract::kCreatePatTable);
        }
    } catch (...) {
        console(QStringLiteral("Patient konnte nicht geladen werden: ") + what_of_current());
    }
}

void MainWindow::deliver_patient(const QString& patnum, const QJsonObject& record)
{
    if (shut_down_ || patnum.isEmpty())
        return;
    QWidget* tab = built_.value(keys::tab::kPatient);
    if (!tab) {
        // Without a tab only the number is kept, the record is not. lazy_build() has it read anew
        // when the tab is first opened, and a later number overwrites an earlier one.
        pending_patnum_ = patnum;
    } else {
        // A load still running for an earlier number must not land after this one.
        ++patient_job_;
        pending_patnum_.clear();
        give_patient_tab(tab, patnum, record);
    }
    // Independent of the patient tab: the travel tab gets the record even while the other is not
    // built. An empty record is not passed on, so this tab then keeps the patient it has.
    if (QWidget* travel = built_.value(keys::tab::kTropmed); travel && !record.isEmpty()) {
        try {
            contract::call(travel, keys::contract::kSetPatientRecord, record);
        } catch (...) {
            console(QStringLiteral("Reise-Tab: Patient konnte nicht übergeben werden: ") + what_of_current());
        }
    }
}

void MainWindow::apply_icons()
{
    setWindowIcon(svg_icon(icon_path(icon_folder_, QStringLiteral("patient.svg"))));
    // The file names are worked out again and not reused, so an unread chat keeps its sign in the
    // new theme too.
    for (int i = 0; i < tabs_->count(); ++i)
        set_tab_icon(i, tab_icon_name(kinds_.value(i)));
}

// ---------------------------------------------------------------- timers

void MainWindow::tick_clock()
{
    // The label belongs to the toolbar row and is replaced with it, so it is looked up through the
    // member on every tick.
    if (clock_label_)
        clock_label_->setText(clock().now().toString(QStringLiteral("dd.MM.yyyy - hh:mm")));
}

void MainWindow::tick_patient_time()
{
    // Counts ticks, not elapsed time, starting from the zero that take_bdt_reading() sets for a
    // new patient. QTime goes from 23:59:59 back to 00:00:00.
    patient_time_ = patient_time_.addSecs(1);
    Q_EMIT patient_time_changed(patient_time_.toString(QStringLiteral("hh:mm:ss")));
}

void MainWindow::check_chat_badge()
{
    // One signal per batch of news: chatchecked_ is cleared below, so the next ticks stop here
    // until the chat has been opened. A chat already in front gets neither sound nor sign.
    if (chat_index_ < 0 || config::newchat() <= 0 || tabs_->currentIndex() == chat_index_ || !chatchecked_)
        return;
    if (!sound_)
        sound_ = make_sound_player();
    // A failing player must not keep the sign from appearing, so the tab icon is changed after the
    // guarded call.
    try {
        sound_->play(config::resource_path(QStringLiteral("sound/signal.mp3")));
    } catch (...) {
        console(QStringLiteral("Signalton konnte nicht abgespielt werden: ") + what_of_current());
    }
    chatchecked_ = false;
    set_tab_icon(chat_index_, QStringLiteral("new.svg"));
}

void MainWindow::check_appearance()
{
    const QString folder = appearance::theme_name();
    // The theme is polled, and as long as its name stays the same a tick ends here. On a change
    // the toolbar is built anew, because its buttons took their icons from the old folder.
    if (folder == icon_folder_)
        return;
    icon_folder_ = folder;
    apply_icons();
    build_toolbar();
    Q_EMIT icon_folder_changed(folder);
}

// ---------------------------------------------------------------- status bar

void MainWindow::show_status(const QString& text)
{
    // Puts the text through status_message() first. Messages that carry an error text or a patient
    // number use show_status_raw(), which shows them unchanged.
    statusBar()->showMessage(status_message(text));
}

void MainWindow::show_status_raw(const QString& text)
{
    statusBar()->showMessage(text);
}

// ---------------------------------------------------------------- workstation

void MainWindow::read_workstation_settings()
{
    if (shut_down_)
        return;
    try {
        QJsonObject record;
        {
            // Quiet: an expired session makes this read fail, without re-login or dialog.
            servcon::MuteUnauthorized mute;
            const QString id = wsuuid::p();
            if (!id.isEmpty())
                record = servcon::get_jsondata(QStringLiteral("settings/system"), encode_segment(id)).toObject();
        }
        if (record.isEmpty()) {
            console(QStringLiteral("Keine System-Settings gefunden"));
            return;
        }
        system_settings_ = record;
        bdt_folder_ = record.value(QStringLiteral("bdtpath")).toString();
        const QString bdtfile = record.value(QStringLiteral("bdtfile")).toString();
        if (bdtfile.isEmpty() || bdt::is_plain_file_name(bdtfile)) {
            bdt_file_ = bdtfile;
        } else {
            // Only a name inside the BDT folder; never a path elsewhere.
            bdt_file_.clear();
            mainwindow_log().warning(QStringLiteral("bdtfile ist kein einfacher Dateiname und wird ignoriert: %1").arg(bdtfile));
        }
        QString scan = record.value(QStringLiteral("scanpath")).toString();
        // An empty path and a lone "/" are ignored. Others get a closing slash if they lack one:
        // "/srv/scan" becomes "/srv/scan/".
        if (scan.size() > 1) {
            if (!scan.endsWith(QLatin1Char('/')))
                scan += QLatin1Char('/');
            scan_folder_ = scan;
        }

        bdt_watcher_ = new QFileSystemWatcher(this);
        // The folder for a file that comes or goes, the file for one
        // rewritten in place (the folder hears nothing of that).
        connect(bdt_watcher_, &QFileSystemWatcher::directoryChanged, this, &MainWindow::on_bdt_folder_changed);
        connect(bdt_watcher_, &QFileSystemWatcher::fileChanged, this, &MainWindow::on_bdt_folder_changed);
        if (!bdt_folder_.isEmpty()) {
            bdt_watcher_->addPath(bdt_folder_);
            watch_bdt_file();
            show_status(quendal::tr("Patienten Scan gestartet. "));
        }
        scan_watcher_ = new QFileSystemWatcher(this);
        connect(scan_watcher_, &QFileSystemWatcher::directoryChanged, this, &MainWindow::run_scan_check);
        if (!scan_folder_.isEmpty()) {
            scan_watcher_->addPath(scan_folder_);
            show_status(quendal::tr("Scan Watcher gestartet.  "));
        }
        // The watcher reports changes from now on only, so what already lies in the folder is
        // looked at once here.
        run_scan_check();
        start_autoscan();
    } catch (...) {
        const QString error = what_of_current();
        console(QStringLiteral("Fehler beim Laden der Einstellungen: ") + error);
        show_status_raw(quendal::tr("Fehler beim Laden der Einstellungen: {0}").replace(QStringLiteral("{0}"), error));
    }
}

void MainWindow::watch_bdt_file()
{
    // Called at the start and again after each change, so it has to bear being repeated: a file
    // already watched is not added twice.
    if (!bdt_watcher_ || bdt_folder_.isEmpty() || bdt_file_.isEmpty())
        return;
    // A file replaced by rename loses its watch; take up the new one. Only
    // a regular file: a link to a device would report every write to it.
    const QString file = QDir(bdt_folder_).filePath(bdt_file_);
    if (QFileInfo(file).isFile() && !bdt_watcher_->files().contains(file))
        bdt_watcher_->addPath(file);
}

// Serves both watcher signals. One reading runs at a time; a change during it is only noted in
// bdt_again_, and take_bdt_reading() then starts over. Three changes during one reading therefore
// lead to one further reading.
void MainWindow::on_bdt_folder_changed()
{
    if (shut_down_ || bdt_folder_.isEmpty() || bdt_file_.isEmpty())
        return;
    watch_bdt_file();
    const QString file = QDir(bdt_folder_).filePath(bdt_file_);
    if (!QFileInfo::exists(file))
        return;
    const auto& read = main_window_seams().read_bdt;
    if (!read)
        return;
    if (bdt_reading_) {
        bdt_again_ = true;
        return;
    }
    bdt_reading_ = true;
    bdt_again_ = false;
    // The reading waits for the file to hold still: never on this thread.
    WorkerKeeper::instance().run<BdtRead>(
        this,
        [read, file] {
            // The hook was copied into the lambda, so the worker does not depend on the seams. An
            // exception becomes an empty result, because the callback has to run in any case: it
            // is what clears bdt_reading_.
            try {
                return read(file);
            } catch (...) {
                console(QStringLiteral("BDT-Datei konnte nicht gelesen werden: ") + what_of_current());
                return BdtRead{};
            }
        },
        [this](BdtRead result) { take_bdt_reading(result); });
}

void MainWindow::take_bdt_reading(const BdtRead& result)
{
    // Cleared before anything else, since the repeated call below would otherwise only note the
    // change again and start no reading.
    bdt_reading_ = false;
    if (shut_down_)
        return;
    if (bdt_again_) {
        on_bdt_folder_changed(); // a newer state of the file is what counts
        return;
    }
    if (!result.refused.isEmpty()) {
        // The reader gave a reason for refusing the file. It is shown, and the patient of before
        // stays in place with the timer running on.
        show_status(result.refused);
        return;
    }
    if (result.patient.isEmpty())
        return;
    const QVariantMap& patient = result.patient;
    show_status(quendal::tr("Neuer Patient "));
    bdt_patient_ = patient;
    patient_time_ = QTime(0, 0, 0);
    // The field holds a list whose second entry is the number, hence the test for more than one.
    // The number is kept only while the patient tab is not built; otherwise the signal below is
    // what tells of the new patient.
    const QVariantList number = patient.value(QStringLiteral("3000")).toList();
    if (number.size() > 1 && !built_.contains(keys::tab::kPatient))
        pending_patnum_ = number.at(1).toString().trimmed();
    Q_EMIT bdt_patient_changed(patient);
}

void MainWindow::run_scan_check()
{
    if (shut_down_)
        return;
    const auto& check = main_window_seams().check_scan_folder;
    if (!check)
        return;
    // The check may report from another thread and after this window has gone. The text is
    // therefore posted to the GUI thread, and the window is looked at only there.
    QPointer<MainWindow> self(this);
    try {
        check(scan_folder_, [self](const QString& text) {
            WorkerKeeper::post_to_gui([self, text] {
                if (self && !self->shut_down_)
                    self->show_status(text);
            });
        });
    } catch (...) {
        console(QStringLiteral("Scan-Prüfung fehlgeschlagen: ") + what_of_current());
    }
}

void MainWindow::start_autoscan()
{
    if (!system_settings_.value(QStringLiteral("autoscan_enabled")).toBool(false))
        return;
    const auto& start = main_window_seams().start_autoscan;
    if (!start)
        return;
    AutoScanSettings s;
    s.scanner = system_settings_.value(QStringLiteral("autoscan_scanner")).toString();
    // The default applies if the key is absent and also if its value is no whole number: the
    // string "200" gives 300 dpi, the number 200 gives 200.
    s.dpi = system_settings_.value(QStringLiteral("autoscan_dpi")).toInt(300);
    s.color = system_settings_.value(QStringLiteral("autoscan_color")).toBool(true);
    s.poll_interval_s = system_settings_.value(QStringLiteral("autoscan_poll_interval")).toInt(3);
    QPointer<MainWindow> self(this);
    try {
        // What the hook returns is the way to stop the service again; sauber_beenden() takes it
        // out and calls it.
        stop_autoscan_ = start(this, s, [self](const QString& message) {
            if (self && !self->shut_down_)
                self->show_status(message);
        });
        show_status(quendal::tr(" - Auto-Scan Service gestartet"));
    } catch (...) {
        console(QStringLiteral("Auto-Scan konnte nicht gestartet werden: ") + what_of_current());
    }
}

// ---------------------------------------------------------------- session and connection

void MainWindow::on_session_renewed()
{
    if (shut_down_)
        return;
    // The kind finds the tab, cls is only the name shown in the console, and run is the reload
    // this tab understands. Tabs that are not built are passed over, as they load their data when
    // they are made.
    struct Reload {
        QLatin1String kind;
        const char* cls;
        std::function<void(QWidget*)> run;
    };
    const Reload reloads[] = {
        {keys::tab::kDashboard, "DashboardTabUI", [](QWidget* t) { contract::call(t, keys::contract::kRefreshAllWidgets, true); }},
        {keys::tab::kKalender, "CalendarTabUI", [](QWidget* t) { contract::call(t, keys::contract::kLoadDataAsync); }},
        {keys::tab::kAufgaben, "TaskTabUI", [](QWidget* t) { contract::call(t, keys::contract::kRefreshTasks); }},
        {keys::tab::kEmail, "EmailClientTabUI",
         [](QWidget* t) {
             QJsonObject account;
             // A tab that does not answer the call is asked for the property instead. With no
             // account in either place nothing is fetched.
             if (!contract::call_r(t, keys::contract::kCurrentAccount, &account))
                 account = QJsonObject::fromVariantMap(t->property(keys::contract::kCurrentAccountProperty).toMap());
             if (!account.isEmpty())
                 contract::call(t, keys::contract::kRefreshEmails, true);
         }},
    };
    for (const Reload& r : reloads) {
        QWidget* tab = built_.value(r.kind);
        if (!tab)
            continue;
        // Guarded one by one, so that one tab failing to reload leaves the others their turn.
        try {
            r.run(tab);
        } catch (...) {
            console(QStringLiteral("Neu laden nach Login fehlgeschlagen (%1): %2")
                        .arg(QLatin1String(r.cls), what_of_current()));
        }
    }
}

// Shows one dialog while the server is gone and takes it down when it is back. Repeated reports of
// a loss change nothing while the dialog is visible, and reports of a working connection end early
// if no loss was known. lost_at_start_ remembers a loss found by the first check, so that the
// return is then told in the status bar alone.
void MainWindow::on_connection_changed(bool connected, bool first_check)
{
    if (shut_down_)
        return;
    const bool shown = connection_dialog_ && connection_dialog_->isVisible();
    if (!connected) {
        if (shown)
            return;
        connection_dialog_ = make_window(keys::window::kConnectionDialog, this);
        lost_at_start_ = first_check;
        connection_lost_ = true;
        connection_dialog_->show();
        show_status(first_check ? quendal::tr(" - Keine Serververbindung beim Start!")
                                : quendal::tr(" - Serververbindung unterbrochen!"));
        return;
    }
    // A dialog closed with Escape still leaves the loss in the status bar:
    // its return is told all the same.
    if (!shown && !connection_lost_)
        return;
    connection_lost_ = false;
    if (QWidget* dialog = connection_dialog_) {
        // The member is emptied first, so code that runs during close() finds no dialog any more;
        // the local pointer carries the deletion through.
        connection_dialog_.clear();
        dialog->close();
        dialog->deleteLater();
    }
    show_status(quendal::tr(" - Serververbindung wiederhergestellt."));
    // What failed to load while the server was gone is read again, as
    // after a silent re-login.
    on_session_renewed();
    // A server that was down at start comes back without the notice.
    const bool from_start = lost_at_start_;
    lost_at_start_ = false;
    if (!first_check && !from_start)
        run_modal(make_window(keys::window::kConnectionRestored, this));
}

void MainWindow::on_user_changed()
{
    if (shut_down_)
        return;
    mainwindow_log().info(QStringLiteral("Anderer Benutzer angemeldet: das Hauptfenster wird neu aufgebaut"));
    // The clean shutdown closes every window of the one before; the
    // connection monitor runs on for the successor.
    retiring_ = true;
    sauber_beenden();
    // A window that refused to close (a question about unsaved input) is
    // not left on screen for the next person either.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != this && w->isVisible())
            w->hide();

    // The next person's preferences and permissions are read on a worker;
    // the window built from them follows once they are there.
    WorkerKeeper::instance().run<bool>(
        this,
        [] {
            // The old user's values are dropped before the read, so that a failed load leaves none
            // of them behind for the next person.
            user_prefs::reset();
            try {
                user_prefs::load();
            } catch (...) {
                console(QStringLiteral("Benutzer-Einstellungen konnten nicht geladen werden: ") + what_of_current());
            }
            // Into the permission cache, which the new window's tabs and menus ask.
            config::has_permission(QStringLiteral("daten.akten"));
            return true;
        },
        [this](bool) {
            const auto& make = main_window_seams().make_successor;
            MainWindow* successor = nullptr;
            try {
                // The hook can supply another kind of window; without it a plain one is made. If
                // the construction throws, successor stays null and the program ends below with
                // code 1.
                successor = make ? make() : new MainWindow;
            } catch (...) {
                crash::handle_current_exception("MainWindow::on_user_changed");
            }
            // Hidden, not closed: closing the main window ends the program.
            hide();
            if (!successor) {
                // Without a window for the new user the program cannot go on.
                QCoreApplication::exit(1);
                return;
            }
            successor->show();
            Q_EMIT replaced(successor);
            // A dialog of this window may still run its own loop with this window's
            // code below it on the stack (it was closed above, but its exec()
            // returns only when control gets back to it). Deleted once no modal
            // dialog or popup was seen on two ticks in a row, which those loops
            // need to end.
            auto* reaper = new QTimer(qApp);
            reaper->setInterval(interval_ms("mainwindow.retire_tick", 50));
            QPointer<MainWindow> self(this);
            auto calm = std::make_shared<int>(0);
            connect(reaper, &QTimer::timeout, reaper, [reaper, self, calm] {
                if (self && (QApplication::activeModalWidget() || QApplication::activePopupWidget())) {
                    *calm = 0;
                    return;
                }
                // The first calm tick raises the count to 1 and waits, the second reaches 2 and
                // deletes. At 50 ms that is about 100 ms at the earliest, and an open dialog sets
                // the count back to 0. If the window has gone by other means, the timer just
                // clears itself away.
                if (self && ++*calm < 2)
                    return;
                reaper->stop();
                reaper->deleteLater();
                delete self.data();
            });
            reaper->start();
        });
}


// ---------------------------------------------------------------- windows for other parts

void MainWindow::open_patient(const QString& patnum)
{
    // An open patient window is given the new number and brought forward, so there is one at a
    // time. A hidden one counts as closed and is replaced.
    if (patient_window_ && !patient_window_->isHidden()) {
        contract::call(patient_window_.data(), keys::contract::kOpenNew, patnum);
        show_raise(patient_window_);
        return;
    }
    if (patient_window_)
        patient_window_->deleteLater();
    patient_window_ = make_window(keys::window::kPatShow, nullptr, {{keys::arg::kPatnum, patnum}});
    patient_window_->show();
}

// Reuses the window while it is visible. One that was closed is deleted and made anew, so it opens
// with fresh contents.
void MainWindow::open_home_visit_tab()
{
    if (home_visit_window_ && home_visit_window_->isVisible()) {
        home_visit_window_->raise();
        home_visit_window_->activateWindow();
        return;
    }
    if (home_visit_window_)
        home_visit_window_->deleteLater();
    home_visit_window_ = make_window(keys::window::kHomeVisitWindow, this);
    home_visit_window_->setWindowFlag(Qt::Window, true);
    home_visit_window_->show();
}

// Asks the tab for its record first. If it does not offer that call, its patient number is read
// from the property and the record is fetched with it. No tab, no number, an unknown patient and
// an exception all give an empty optional, so callers cannot tell these cases apart.
std::optional<QJsonObject> MainWindow::get_current_patient()
{
    QWidget* tab = built_.value(keys::tab::kPatient);
    if (!tab)
        return std::nullopt;
    try {
        QJsonObject record;
        if (contract::call_r(tab, keys::contract::kGetCurrentPatient, &record))
            return record.isEmpty() ? std::nullopt : std::optional<QJsonObject>(record);
        const QString patnum = tab->property(keys::contract::kPatnumProperty).toString();
        if (patnum.isEmpty())
            return std::nullopt;
        const shared::PatientRead read = shared::read_patient(patnum);
        if (!read.known())
            return std::nullopt;
        return read.record;
    } catch (...) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- toolbar and menus

void MainWindow::build_toolbar()
{
    // On the first call the toolbar has no action and old is null. Later the old row is deleted
    // with a delay, since the rebuild may be asked for while an event of one of its widgets is
    // still being handled.
    QWidget* old = toolbar_->widgetForAction(toolbar_->actions().value(0));
    toolbar_->clear();
    if (old)
        old->deleteLater();

    auto* row_widget = new QWidget(toolbar_);
    auto* row = new QHBoxLayout(row_widget);
    row->setContentsMargins(6, 0, 6, 0);
    QFont label_font = font();
    label_font.setPixelSize(14);

    // This label, the clock and the search field are replaced with the row. Whoever keeps a
    // pointer to the search field has to take the new one from toolbar_rebuilt.
    user_label_ = new QLabel(user_label_for(config::user()), row_widget);
    user_label_->setTextFormat(Qt::PlainText);
    user_label_->setFont(label_font);
    row->addWidget(user_label_);
    row->addStretch();

    const bool akten = config::has_permission(QStringLiteral("daten.akten"));
    // Adds a button only if its permission is there, and for some the right to patient records as
    // well. The permission also serves as object name, by which the button can be found.
    auto button = [&](const char* permission, const char* icon, const char* tip, auto slot, bool needs_akten) {
        if (!config::has_permission(QLatin1String(permission)) || (needs_akten && !akten))
            return;
        auto* b = new QToolButton(row_widget);
        b->setObjectName(QLatin1String(permission));
        b->setFixedSize(30, 30);
        b->setAutoRaise(true);
        b->setIcon(svg_icon(icon_path(icon_folder_, QLatin1String(icon))));
        b->setIconSize(QSize(20, 20));
        b->setCursor(Qt::PointingHandCursor);
        b->setToolTip(quendal::tr(tip));
        connect(b, &QToolButton::clicked, this, slot);
        row->addWidget(b);
    };

    // Reset first, so that a user without the right to search leaves a null pointer here and not
    // one into the old row.
    search_field_ = nullptr;
    if (config::has_permission(QStringLiteral("toolbar.search")) && akten) {
        search_field_ = new QLineEdit(row_widget);
        search_field_->setObjectName(QStringLiteral("toolbar.search"));
        search_field_->setPlaceholderText(quendal::tr("Suchen"));
        search_field_->setMinimumWidth(220);
        row->addWidget(search_field_);
        row->addStretch();
    }
    button("toolbar.contacts", "address-book-20.svg", tr_noop("Adressbuch"), [this] { open_contacts(); }, false);
    button("toolbar.add_contact", "add-user20.svg", tr_noop("Kontakt hinzufügen"), [this] { open_add_contact(); },
           false);
    button("toolbar.email", "mail-send-20.svg", tr_noop("Nachricht senden"), [this] { compose_message(); }, false);
    button("toolbar.sms", "sms.svg", tr_noop("SMS senden"), [this] { open_sms(); }, false);
    button("toolbar.export_patient", "patexport20.svg", tr_noop("Patient exportieren"),
           [this] { open_patient_export(); }, true);
    button("toolbar.formular", "formular.svg", tr_noop("Formulare"), [this] { open_form_window(); }, false);
    button("toolbar.hausbesuch", "home-visit-20.svg", tr_noop("Hausbesuche"), [this] { open_home_visit_tab(); },
           true);
    row->addStretch();

    // The old text is carried over, so the clock does not go blank until the next tick when the
    // theme changes.
    const QString previous_clock = clock_label_ ? clock_label_->text() : QString();
    clock_label_ = new QLabel(previous_clock, row_widget);
    clock_label_->setFont(label_font);
    row->addWidget(clock_label_);

    toolbar_->addWidget(row_widget);
    row_widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    Q_EMIT toolbar_rebuilt(search_field_);
}

void MainWindow::build_menus()
{
    QMenuBar* bar = menuBar();
    // Keeps the menu bar inside the window on macOS and on desktops that would otherwise take it
    // over.
    bar->setNativeMenuBar(false);
    bar->setContextMenuPolicy(Qt::PreventContextMenu);
    const bool akten = config::has_permission(QStringLiteral("daten.akten"));
    auto allowed = [&](const char* key, bool needs_akten = false) {
        // A null key marks an entry everyone gets, such as quitting or reporting an error. An
        // entry that is refused is not created at all, rather than greyed out.
        return (!key || config::has_permission(QLatin1String(key))) && (!needs_akten || akten);
    };
    auto entry = [&](QMenu* menu, const char* text, const char* key, auto slot, bool needs_akten = false) {
        if (!allowed(key, needs_akten))
            return;
        QAction* a = menu->addAction(quendal::tr(text));
        connect(a, &QAction::triggered, this, slot);
    };

    QMenu* programm = bar->addMenu(quendal::tr("&Programm"));
    entry(programm, tr_noop("&Einstellungen"), "menu.programm.einstellungen", [this] { open_settings(); });
    entry(programm, tr_noop("&Dokumente durchsuchen"), "tabs.archiv", [this] { open_record_search(); });
    entry(programm, tr_noop("&KI-Verschlagwortung"), "menu.programm.einstellungen", [this] { open_ai_keywording(); });
    entry(programm, tr_noop("&Update suchen"), "menu.programm.update", [this] { open_update_check(); });
    programm->addSeparator();
    entry(programm, tr_noop("&Über {app}"), "menu.programm.ueber", [this] { open_about(); });
    programm->addSeparator();
    entry(programm, tr_noop("&Beenden"), nullptr, [this] { quit_confirmation(); });

    QMenu* nachrichten = bar->addMenu(quendal::tr("&Nachrichten"));
    entry(nachrichten, tr_noop("&Nachricht senden"), "menu.nachrichten.senden", [this] { compose_message(); });
    entry(nachrichten, tr_noop("&Message scenden"), "menu.nachrichten.intern", [this] { open_sms(); });
    entry(nachrichten, tr_noop("&Interne Mail senden"), "menu.nachrichten.intern", [this] { open_mailsend(); });

    QMenu* kontakte = bar->addMenu(quendal::tr("&Kontakte"));
    entry(kontakte, tr_noop("&Adressbuch"), "menu.kontakte.adressbuch", [this] { open_contacts(); });
    entry(kontakte, tr_noop("&Kontakt hinzufügen"), "menu.kontakte.hinzufuegen", [this] { open_add_contact(); });

    QMenu* patient = bar->addMenu(quendal::tr("&Patient"));
    entry(patient, tr_noop("&Patient exportieren"), "menu.patient.exportieren", [this] { open_patient_export(); },
          true);

    QMenu* formular = bar->addMenu(quendal::tr("&Formular"));
    entry(formular, tr_noop("&Formular auswählen"), "menu.formular.auswaehlen", [this] { open_form_window(); });
    entry(formular, tr_noop("&Formular erstellen"), "menu.formular.erstellen", [this] { create_new_form(); });

    QMenu* hausbesuch = bar->addMenu(quendal::tr("&Hausbesuch"));
    entry(hausbesuch, tr_noop("&Hausbesuchsliste öffnen"), "menu.hausbesuch.oeffnen", [this] { open_home_visit_tab(); },
          true);
    entry(hausbesuch, tr_noop("&Neuer Hausbesuch"), "menu.hausbesuch.neu", [this] { new_home_visit(); }, true);

    QMenu* hilfe = bar->addMenu(quendal::tr("&Hilfe"));
    entry(hilfe, tr_noop("&Fehler melden..."), nullptr, [this] { open_bug_report(QStringLiteral("bug")); });
    entry(hilfe, tr_noop("&Wunsch äußern..."), nullptr, [this] { open_bug_report(QStringLiteral("wish")); });
    hilfe->addSeparator();
    entry(hilfe, tr_noop("&Über {app}"), nullptr, [this] { open_about(); });
}

// ---------------------------------------------------------------- commands

void MainWindow::open_settings()
{
    // Null if the calendar has not been opened yet; the settings window then receives an empty
    // object pointer in its arguments.
    QWidget* calendar = built_.value(keys::tab::kKalender);
    run_modal(make_window(keys::window::kSettings, this,
                          {{keys::arg::kCalendarTab, QVariant::fromValue<QObject*>(calendar)}}));
}

void MainWindow::open_record_search()
{
    dialogs::show_window(make_window(keys::window::kRecordSearch, this));
}

void MainWindow::open_ai_keywording()
{
    run_modal(make_window(keys::window::kBatchAi, this));
}

void MainWindow::open_update_check()
{
    run_modal(make_window(keys::window::kUpdateCheck, nullptr));
}

void MainWindow::open_about()
{
    InfoScreen box(this);
    box.exec();
}

void MainWindow::compose_message()
{
    QWidget* email_tab = built_.value(keys::tab::kEmail);
    if (!email_tab) {
        // Checked before the dialog, so no typed message is lost.
        msg::warning(this, quendal::tr("Email-Client-Tab nicht verfügbar."), quendal::tr("Hinweis"));
        return;
    }
    const QJsonObject internal{{QStringLiteral("email"), QStringLiteral("intern")},
                               {QStringLiteral("name"), QStringLiteral("Intern")}};
    // The internal account always comes first. The user's own accounts follow, and for an
    // administrator those of the practice too.
    QJsonArray accounts{internal};
    try {
        const QJsonObject user = config::user();
        const auto append = [&accounts](const QJsonValue& v) {
            for (const QJsonValue& a : v.toArray())
                accounts.append(a);
        };
        // The id may be a number or a string in the record; going through the variant gives the
        // same text for both.
        append(servcon::get_jsondata(QStringLiteral("settings/usermail/user"),
                                     encode_segment(user.value(QStringLiteral("id")).toVariant().toString())));
        if (user.value(QStringLiteral("role")).toString().compare(QLatin1String("admin"), Qt::CaseInsensitive) == 0)
            append(servcon::get_jsondata(QStringLiteral("settings/praxismail/all"), QString()));
    } catch (...) {
        // A list filled halfway is not kept: if one of the reads fails, the choice falls back to
        // the internal account alone.
        accounts = QJsonArray{internal};
    }
    QWidget* w = make_window(keys::window::kEmailCompose, this,
                             {{keys::arg::kMode, QStringLiteral("compose")},
                              {keys::arg::kAccount, internal.toVariantMap()},
                              {keys::arg::kAccounts, accounts.toVariantList()}});
    auto* dialog = qobject_cast<QDialog*>(w);
    if (!dialog) {
        run_modal(w);
        return;
    }
    const int result = dialog->exec();
    QJsonObject data;
    // The mail is read out of the dialog before its deletion is ordered, and only if it was
    // accepted.
    const bool have = result == QDialog::Accepted && contract::call_r(dialog, keys::contract::kGetEmailData, &data);
    dialog->deleteLater();
    if (!have)
        return;
    try {
        // Looked up again, because the dialog ran its own event loop and the tab found at the
        // start may no longer exist.
        QPointer<QWidget> tab(built_.value(keys::tab::kEmail));
        if (!tab || !contract::call(tab.data(), keys::contract::kSendEmail, data, QStringLiteral("compose")))
            msg::warning(this, quendal::tr("Email-Client-Tab nicht verfügbar."), quendal::tr("Hinweis"));
    } catch (...) {
        msg::error(this, quendal::tr("Fehler beim Senden:\n{0}").replace(QStringLiteral("{0}"), what_of_current()),
                   quendal::tr("Fehler"));
    }
}

void MainWindow::open_sms(const QString& mobil)
{
    dialogs::show_window(make_window(keys::window::kSmsSend, nullptr, {{keys::arg::kMobil, mobil}}));
}

void MainWindow::open_email_send(const QString& toemail)
{
    // It shows itself at the end of its construction; a placeholder does not.
    dialogs::show_window(make_window(keys::window::kEmailSend, nullptr, {{keys::arg::kToEmail, toemail}}));
}

void MainWindow::open_mailsend()
{
    mail_send_ = dialogs::show_window(make_window(keys::window::kMailSend, nullptr));
}

void MainWindow::open_contacts()
{
    dialogs::show_window(make_window(keys::window::kContacts, nullptr));
}

void MainWindow::open_add_contact()
{
    // Made once and shown again on later calls, so the window comes back as it was left. The form
    // window below is handled in the same way.
    if (!add_contact_)
        add_contact_ = make_window(keys::window::kAddContact, this);
    add_contact_->setWindowFlag(Qt::Window, true);
    show_raise(add_contact_);
}

void MainWindow::open_patient_export()
{
    QVariantMap args;
    // The same field as in take_bdt_reading(), from the last patient read. Without one the export
    // window opens with no number given.
    const QVariantList number = bdt_patient_.value(QStringLiteral("3000")).toList();
    if (number.size() > 1)
        args.insert(keys::arg::kPatnum, number.at(1).toString());
    dialogs::show_window(make_window(keys::window::kExportPatient, nullptr, args));
}

void MainWindow::open_form_window()
{
    if (!form_window_) {
        form_window_ = make_window(keys::window::kFormular, this);
        form_window_->setWindowFlag(Qt::Window, true);
    }
    show_raise(form_window_);
}

void MainWindow::create_new_form()
{
    // The window has to exist first, since the builder is reached through one of its properties. A
    // placeholder has no such property and leads to the warning.
    open_form_window();
    QObject* builder = form_window_ ? form_window_->property(keys::contract::kFormBuilder).value<QObject*>() : nullptr;
    if (!builder || !contract::call(builder, keys::contract::kCreateNewForm))
        msg::warning(this, quendal::tr("Formular-Builder nicht verfügbar."), quendal::tr("Fehler"));
}

void MainWindow::new_home_visit()
{
    open_home_visit_tab();
    // The visit is created a little after the window was shown. If the window has been closed by
    // then or does not know the call, the user gets the message below.
    QTimer::singleShot(100, this, [this] {
        if (home_visit_window_ && home_visit_window_->isVisible()
            && contract::call(home_visit_window_.data(), keys::contract::kCreateVisit))
            return;
        msg::warning(this, quendal::tr("Hausbesuch-Fenster konnte nicht geladen werden."), quendal::tr("Fehler"));
    });
}

void MainWindow::open_bug_report(const QString& kind)
{
    run_modal(make_window(keys::window::kBugReport, this, {{keys::arg::kKind, kind}}));
}

// ---------------------------------------------------------------- quit and shutdown

void MainWindow::quit_confirmation()
{
    if (shut_down_)
        return;
    QuitDialog dialog(this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Each window with typed input asks before anything closes; "Weiter
    // bearbeiten" keeps the program running with that input.
    if (!session::close_windows_with_open_input())
        return;
    if (!close())
        return;
    QCoreApplication::exit(0);
}

bool MainWindow::has_unsaved_input() const
{
    // Merely asks and shows nothing, unlike may_close_tabs(). A tab that does not know the call
    // counts as having no open input.
    for (QWidget* tab : built_) {
        bool open = false;
        if (tab && contract::call_r(tab, keys::contract::kHasUnsavedInput, &open) && open)
            return true;
    }
    return false;
}

bool MainWindow::may_close_tabs()
{
    for (auto it = built_.cbegin(); it != built_.cend(); ++it) {
        bool open = false;
        if (!it.value() || !contract::call_r(it.value(), keys::contract::kHasUnsavedInput, &open) || !open)
            continue;
        const int index = int(kinds_.indexOf(it.key()));
        if (index >= 0)
            tabs_->setCurrentIndex(index);
        if (!unsaved::ask_discard(this, index >= 0 ? tabs_->tabText(index) : windowTitle()))
            return false;
    }
    return true;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // After a shutdown the question is left out, as the tabs have already been told to stop.
    // Ignoring the event keeps the window open and makes close() report false.
    if (!shut_down_ && !may_close_tabs()) {
        event->ignore();
        return;
    }
    sauber_beenden();
    event->accept();
    // Closed from the window manager as well as by "Beenden": the program
    // ends, even while other windows of it are open.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

// Stops everything the window has started, once, whether it comes from closing, a change of user
// or the destructor. The order counts: the sources of new work, that is monitor, timers, watchers
// and scan service, are stopped before the tabs, and the other windows are closed at the end.
void MainWindow::sauber_beenden()
{
    if (shut_down_)
        return;
    // Set before the first step, because closing dialogs and windows can call back into this
    // object and those calls are to end at once.
    shut_down_ = true;
    // Each step in its own guard: a failing step never keeps the later ones
    // (monitor, workers, search) from stopping.
    const std::vector<ShutdownStep> steps = {
        {"connection_dialog",
         [this] {
             if (QWidget* d = connection_dialog_) {
                 connection_dialog_.clear();
                 d->close();
                 d->deleteLater();
             }
         }},
        {"connection_monitor",
         [this] {
             // Making way for another user's window: the monitor runs on for it.
             if (retiring_)
                 return;
             if (const auto& detach = main_window_seams().detach_session)
                 detach(this);
         }},
        {"timers",
         [this] {
             for (QTimer* t : {chat_timer_, patient_timer_, appearance_timer_, clock_timer_})
                 if (t)
                     t->stop();
         }},
        {"folder_watchers",
         [this] {
             // Cuts the signals to this window only. The watchers themselves are its children and
             // are deleted with it.
             for (QFileSystemWatcher* w : {bdt_watcher_, scan_watcher_})
                 if (w)
                     w->disconnect(this);
         }},
        {"autoscan",
         [this] {
             // The stop function is moved out before it is called, so the member is empty even if
             // the call throws and it cannot run twice.
             if (auto stop = std::exchange(stop_autoscan_, {}))
                 stop();
         }},
        {"tabs",
         [this] {
             // Goes over the pages in the tab widget and not over built_, which also reaches a
             // placeholder shown for a tab without a factory. Each page has its own guard inside
             // the step, so one that throws does not keep the rest from being told.
             for (int i = 0; i < tabs_->count(); ++i) {
                 QWidget* page = tabs_->widget(i);
                 try {
                     contract::call(page, keys::contract::kShutdown);
                 } catch (...) {
                     console(QStringLiteral("Beenden von Tab %1 fehlgeschlagen: %2")
                                 .arg(kinds_.value(i), what_of_current()));
                 }
             }
         }},
        {"quick_search",
         [] {
             if (const auto& shutdown = main_window_seams().shutdown_quick_search)
                 shutdown();
         }},
        {"windows",
         [this] {
             // Patient window, viewer and the other windows go with the main
             // window (closing drops what they keep, the viewer's copies too).
             // Closing one may delete others (its own dialogs), so each is
             // looked at only while it still exists.
             QList<QPointer<QWidget>> windows;
             for (QWidget* w : QApplication::topLevelWidgets())
                 if (w != this)
                     windows << w;
             for (const QPointer<QWidget>& w : windows)
                 if (w && w->isVisible())
                     w->close();
         }},
    };
    // Makes the answer of a patient read still under way out of date, so it is not handed to a tab
    // that is being shut down.
    ++patient_job_;
    run_shutdown_steps(steps);
}

} // namespace quendal

// A window writes a record that several workstations edit (PATCH or PUT)
// only through the save helper: the write sits in the `write` of an
// edit::Route, or in a function that is called only from such a `write` or
// from functions that are themselves (a wrapper of a wrapper). A write is
// the method as a literal in any request call, a name given to it
// ("kPatch"), or one of the request layer's write functions.
// A POST to a route that replaces a shared record or list (the table
// replacing_posts below) counts as a write the same way.
// Every other PATCH or PUT fails here, naming its file, unless the file is
// on save_guard_list.txt beside this test with the number of such writes and
// the reason (a write of one flag that cannot erase a colleague's change).
// The list may only shrink.

#include "tests/support/source_scan.h"

#include <QMap>
#include <QRegularExpression>
#include <QTest>

namespace {

using namespace quendal::test;

struct Source {
    QString text;  // comments blanked; string literals kept (the method names)
    QString code;  // comments and string literals blanked
    QList<std::pair<qsizetype, qsizetype>> routes; // bodies of Route writes
    struct Function {
        QString name;
        qsizetype header = 0, begin = 0, end = 0;
    };
    QList<Function> functions; // outermost function bodies
};

qsizetype closing_brace(const QString& code, qsizetype open)
{
    const qsizetype end = source::block_end(code, open);
    return end < 0 ? code.size() : end;
}

Source parse(const QString& raw)
{
    Source s;
    // The method names are string literals: `text` keeps them.
    s.text = source::code_of(raw, [](const QString& m) { return m.startsWith(QLatin1Char('"')); });
    s.code = source::code_of(raw);
    static const QRegularExpression route_write(R"(\bwrite\s*=\s*\[)");
    for (auto it = route_write.globalMatch(s.code); it.hasNext();) {
        const qsizetype at = it.next().capturedStart();
        const qsizetype open = s.code.indexOf(QLatin1Char('{'), at);
        if (open >= 0)
            s.routes.append({at, closing_brace(s.code, open)});
    }
    // Outermost function bodies: a brace block outside any function whose
    // head (since the last ; { or }) has a parameter list.
    static const QRegularExpression scope_word(R"(\b(namespace|class|struct|union|enum)\b|extern\s*$)");
    static const QRegularExpression first_call(R"(([A-Za-z_]\w*)\s*\()");
    qsizetype head = 0;
    for (qsizetype i = 0; i < s.code.size(); ++i) {
        const QChar c = s.code[i];
        if (c == QLatin1Char(';') || c == QLatin1Char('}')) {
            head = i + 1;
        } else if (c == QLatin1Char('{')) {
            const QString h = s.code.mid(head, i - head);
            if (h.contains(QLatin1Char('(')) && !scope_word.match(h).hasMatch()) {
                Source::Function f;
                const QRegularExpressionMatch m = first_call.match(h);
                f.name = m.hasMatch() ? m.captured(1) : QString();
                f.header = head;
                f.begin = i;
                f.end = closing_brace(s.code, i);
                s.functions.append(f);
                i = f.end;
            }
            head = i + 1;
        }
    }
    return s;
}

bool in_route(const Source& s, qsizetype at)
{
    for (const auto& [from, to] : s.routes)
        if (at >= from && at <= to)
            return true;
    return false;
}

// The ways a write leaves a window: the method as a literal (any request
// function of the request layer, `_api`, `_record_api`, `_fax_api`,
// `_impfpass_api`, `send_request`, a subsystem's own wrapper taking the
// method), and the request layer's write functions.
const QRegularExpression& write_site()
{
    static const QRegularExpression re(
        R"re("(PATCH|PUT)"|\b(patch_jsondata|patch_data|patch2|put_jsondata)\s*\(|\bservcon::patch\s*\()re");
    return re;
}

// The routes whose POST replaces what several workstations share: a
// statement that posts to one of them is a write.
const QStringList& replacing_posts()
{
    static const QStringList routes{QStringLiteral("chatchoose"), QStringLiteral("settings/config/task_reminder"),
                                    QStringLiteral("admin/backup/schedule"), QStringLiteral("settings/calendar")};
    return routes;
}

const QRegularExpression& replacing_post()
{
    static const QRegularExpression re = [] {
        QStringList alternatives;
        for (const QString& r : replacing_posts())
            alternatives << QRegularExpression::escape(r);
        return QRegularExpression(QStringLiteral(
            R"re(("POST"|\bpost_data\s*\(|\bpost_jsondata\s*\(|\bpost_json\s*\(|\bcreate_jsondata\s*\()[^;{}]*"(%1)/?")re")
                                      .arg(alternatives.join(QLatin1Char('|'))));
    }();
    return re;
}

// A name given to a write method ("const QString kPatch =
// QStringLiteral("PATCH");"): its definition sends nothing, each use does.
const QRegularExpression& method_constant()
{
    static const QRegularExpression re(
        QStringLiteral("\\b([A-Za-z_]\\w*)\\s*(?:=|\\{)\\s*(?:QStringLiteral|QLatin1String|QByteArrayLiteral|QByteArray|QString)?"
                       "\\s*\\(?\\s*\"(?:PATCH|PUT)\""));
    return re;
}

QString header_of(const QString& rel)
{
    QString header = rel;
    header.replace(QRegularExpression(QStringLiteral("\\.cpp$")), QStringLiteral(".h"));
    return header;
}

struct Scan {
    const QMap<QString, QString>& files;
    QMap<QString, Source> parsed;
    QMap<QString, int> bound; // "file:function" → 1 bound, 0 not, -1 being decided

    const Source::Function* function_at(const Source& s, qsizetype at) const
    {
        for (const Source::Function& f : s.functions)
            if (at > f.begin && at < f.end)
                return &f;
        return nullptr;
    }

    // A function that writes is inside the helper when it is called, and
    // every call of it (here or where its header is included) is a Route's
    // write or sits in a function that is itself inside the helper.
    bool is_bound(const QString& rel, const Source::Function& fn)
    {
        if (fn.name.isEmpty())
            return false;
        const QString memo = rel + QLatin1Char(':') + fn.name + QLatin1Char(':') + QString::number(fn.begin);
        if (bound.contains(memo))
            return bound.value(memo) == 1;
        bound.insert(memo, -1); // a call cycle binds nothing
        const QString include = QStringLiteral("#include \"%1\"").arg(header_of(rel));
        const QRegularExpression call(QStringLiteral("\\b%1\\s*\\(").arg(fn.name));
        int calls = 0, outside = 0;
        for (auto c = parsed.cbegin(); c != parsed.cend(); ++c) {
            if (!c.key().endsWith(QLatin1String(".cpp")))
                continue;
            if (c.key() != rel && !files.value(c.key()).contains(include))
                continue;
            for (auto m = call.globalMatch(c->code); m.hasNext();) {
                const qsizetype p = m.next().capturedStart();
                if (c.key() == rel && p >= fn.header && p <= fn.begin)
                    continue; // its own definition
                ++calls;
                if (in_route(*c, p))
                    continue;
                const Source::Function* caller = function_at(*c, p);
                if (!caller || caller == &fn || !is_bound(c.key(), *caller))
                    ++outside;
            }
        }
        const bool ok = calls > 0 && outside == 0;
        bound.insert(memo, ok ? 1 : 0);
        return ok;
    }

    // Where `s` sends a PATCH or PUT.
    QList<qsizetype> sites(const QString& rel, const Source& s) const
    {
        QList<qsizetype> out;
        QList<std::pair<qsizetype, qsizetype>> definitions;
        QStringList constants;
        for (auto m = method_constant().globalMatch(s.text); m.hasNext();) {
            const QRegularExpressionMatch d = m.next();
            definitions.append({d.capturedStart(), d.capturedEnd()});
            constants << d.captured(1);
        }
        // Constants defined in an included header count in this file too.
        static const QRegularExpression include_re(QStringLiteral("#include\\s+\"([^\"]+)\""));
        for (auto inc = include_re.globalMatch(files.value(rel)); inc.hasNext();) {
            const QString h = inc.next().captured(1);
            if (h == rel || !parsed.contains(h))
                continue;
            for (auto m = method_constant().globalMatch(parsed.value(h).text); m.hasNext();)
                constants << m.next().captured(1);
        }
        const auto defining = [&](qsizetype at) {
            for (const auto& [from, to] : definitions)
                if (at >= from && at < to)
                    return true;
            return false;
        };
        for (auto m = write_site().globalMatch(s.text); m.hasNext();) {
            const qsizetype at = m.next().capturedStart();
            if (!defining(at))
                out << at;
        }
        for (auto m = replacing_post().globalMatch(s.text); m.hasNext();)
            out << m.next().capturedStart();
        for (const QString& name : std::as_const(constants)) {
            const QRegularExpression use(QStringLiteral("\\b%1\\b").arg(QRegularExpression::escape(name)));
            for (auto m = use.globalMatch(s.code); m.hasNext();) {
                const qsizetype at = m.next().capturedStart();
                if (!defining(at))
                    out << at;
            }
        }
        return out;
    }
};

// Each file's writes outside the save helper. `files`: relative path → text.
QMap<QString, int> offences(const QMap<QString, QString>& files)
{
    Scan scan{files, {}, {}};
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        scan.parsed.insert(it.key(), parse(it.value()));
    QMap<QString, int> out;
    for (auto it = scan.parsed.cbegin(); it != scan.parsed.cend(); ++it) {
        const QString& rel = it.key();
        const Source& s = it.value();
        for (const qsizetype at : scan.sites(rel, s)) {
            if (in_route(s, at))
                continue;
            const Source::Function* fn = scan.function_at(s, at);
            if (!fn || !scan.is_bound(rel, *fn))
                ++out[rel];
        }
    }
    return out;
}

struct Listed {
    int writes = 0;
    QString reason;
};

QMap<QString, Listed> allowlist()
{
    QFile f(source::root() + QStringLiteral("/tests/core/edit/save_guard_list.txt"));
    QMap<QString, Listed> out;
    if (!f.open(QIODevice::ReadOnly))
        return out;
    static const QRegularExpression line_re(R"(^(\S+)\s+(\d+)\s+(.+)$)");
    for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        const QString l = line.trimmed();
        if (l.isEmpty() || l.startsWith(QLatin1Char('#')))
            continue;
        const QRegularExpressionMatch m = line_re.match(l);
        out.insert(m.hasMatch() ? m.captured(1) : l, {m.hasMatch() ? m.captured(2).toInt() : 0, m.captured(3)});
    }
    return out;
}

} // namespace

class TestSaveGuard : public QObject {
    Q_OBJECT

    QMap<QString, int> found_;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(source::present(QStringLiteral("core/edit/record_edit.h")), "QUENDAL_SOURCE_DIR names no source folder");
        // The request layer, the save helper itself, and what is no window:
        // the tests, the demo server and tools, the benchmarks.
        const QMap<QString, QString> files = source::sources([](const QString& rel) {
            return !source::under(rel, {"core/net/", "core/edit/", "tests/", "tools/", "bench/"});
        });
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            QVERIFY2(!it.value().isNull(), qPrintable(it.key()));
        found_ = offences(files);
    }

    void the_rule_itself_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("api"); // a/api.cpp, included by the window as a/api.h
        QTest::addColumn<int>("writes");
        const QString api_patch = "ApiReply put_it(const QJsonObject& b) { return servcon::send_request(\"PUT\", p, b); }";
        QTest::newRow("direct PATCH") << "void W::save() { servcon::send_request(\"PATCH\", p, body()); }" << "" << 1;
        QTest::newRow("patch function") << "void W::save() { auto r = servcon::patch_jsondata(e, id, body()); }" << ""
                                        << 1;
        QTest::newRow("in a route") << "void W::save() { edit::Route route;\n route.write = [p](const QJsonObject& b) "
                                       "{ return servcon::send_request(\"PATCH\", p, b); };\n edit_.save_async(this, "
                                       "now, route, {}, done); }"
                                    << "" << 0;
        QTest::newRow("comment only") << "void W::save() { // servcon::send_request(\"PATCH\", p, b);\n }" << "" << 0;
        QTest::newRow("POST") << "void W::add() { servcon::send_request(\"POST\", p, body()); }" << "" << 0;
        QTest::newRow("POST replacing a list") << "void W::save() { servcon::post_data(QStringLiteral(\"chatchoose\"), rows()); }"
                                               << "" << 1;
        QTest::newRow("POST replacing a list, in a route")
            << "void W::save() { edit::Route route;\n route.write = [](const QJsonObject& b) { return "
               "servcon::send_request(\"POST\", QStringLiteral(\"settings/config/task_reminder\"), b); }; }"
            << "" << 0;
        QTest::newRow("api called from a route")
            << "#include \"a/api.h\"\nvoid W::save() { edit::Route route; route.write = [](const QJsonObject& b) { "
               "return put_it(b); }; }"
            << api_patch << 0;
        QTest::newRow("api called beside a route")
            << "#include \"a/api.h\"\nvoid W::save() { put_it(body()); }\nvoid W::other() { edit::Route r; r.write = "
               "[](const QJsonObject& b) { return put_it(b); }; }"
            << api_patch << 1;
        QTest::newRow("api never called") << "void W::save() {}" << api_patch << 1;
        // The method named once and used in the wrappers.
        const QString api_named = "namespace { const QString kPut = QStringLiteral(\"PUT\"); }\n"
                                  "ApiReply put_it(const QJsonObject& b) { return servcon::_record_api(kPut, p, {}, b); }";
        QTest::newRow("named method beside a route") << "#include \"a/api.h\"\nvoid W::save() { put_it(body()); }"
                                                     << api_named << 1;
        QTest::newRow("named method in a route")
            << "#include \"a/api.h\"\nvoid W::save() { edit::Route r; r.write = [](const QJsonObject& b) { return "
               "put_it(b); }; }"
            << api_named << 0;
        // A wrapper of the wrapper: bound where its own calls are.
        const QString api_wrapped = api_patch + "\nApiReply save_all(const QJsonObject& b) { return put_it(b); }";
        QTest::newRow("wrapper called from a route")
            << "#include \"a/api.h\"\nvoid W::save() { edit::Route r; r.write = [](const QJsonObject& b) { return "
               "save_all(b); }; }"
            << api_wrapped << 0;
        QTest::newRow("wrapper called beside a route") << "#include \"a/api.h\"\nvoid W::save() { save_all(body()); }"
                                                       << api_wrapped << 1;
        QTest::newRow("the request layer's own") << "void W::save() { servcon::_fax_api(QStringLiteral(\"PUT\"), p, b); }"
                                                 << "" << 1;
    }

    void the_rule_itself()
    {
        QFETCH(QString, window);
        QFETCH(QString, api);
        QFETCH(int, writes);
        QMap<QString, QString> files{{"a/window.cpp", window}};
        if (!api.isEmpty())
            files.insert("a/api.cpp", api);
        const QMap<QString, int> found = offences(files);
        int total = 0;
        for (int n : found)
            total += n;
        QCOMPARE(total, writes);
    }

    void no_write_outside_the_helper()
    {
        const QMap<QString, Listed> allowed = allowlist();
        QStringList out;
        for (auto it = found_.cbegin(); it != found_.cend(); ++it)
            if (it.value() > allowed.value(it.key()).writes)
                out << QStringLiteral("%1: %2 PATCH/PUT outside the save helper (core/edit/record_edit.h)")
                           .arg(it.key())
                           .arg(it.value() - allowed.value(it.key()).writes);
        for (const QString& line : std::as_const(out)) // the failure text is cut short
            qWarning("%s", qPrintable(line));
        QVERIFY2(out.isEmpty(), qPrintable(QStringLiteral("\n") + out.join(QLatin1Char('\n'))));
    }

    void the_list_only_shrinks()
    {
        QStringList stale;
        const QMap<QString, Listed> allowed = allowlist();
        for (auto it = allowed.cbegin(); it != allowed.cend(); ++it) {
            if (it->reason.trimmed().isEmpty())
                stale << it.key() + QStringLiteral(": no reason given");
            else if (found_.value(it.key()) < it->writes)
                stale << QStringLiteral("%1: %2 listed, %3 found").arg(it.key()).arg(it->writes).arg(found_.value(it.key()));
        }
        QVERIFY2(stale.isEmpty(), qPrintable(QStringLiteral("lower or remove on save_guard_list.txt:\n")
                                             + stale.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestSaveGuard)
#include "test_save_guard.moc"

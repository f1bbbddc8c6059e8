#pragma once
// The reading of the checkout's writes for the checks that keep them inside
// a helper (PATCH and PUT inside the save helper, POST inside the creation
// helper): a write sits in a `write = [...]` lambda, or in a function that
// is called only from such lambdas or from functions that are themselves
// (a wrapper of a wrapper). A write is what `write_site` finds in the text
// with comments blanked (string literals kept: the method names), or a use
// of a name `method_constant` defines ("kPatch").

#include "tests/support/source_scan.h"

#include <QFile>
#include <QList>
#include <QMap>
#include <QRegularExpression>
#include <QString>

namespace quendal::test::write_scan {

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

inline qsizetype closing_brace(const QString& code, qsizetype open)
{
    const qsizetype end = source::block_end(code, open);
    return end < 0 ? code.size() : end;
}

inline Source parse(const QString& raw)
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

inline bool in_route(const Source& s, qsizetype at)
{
    for (const auto& [from, to] : s.routes)
        if (at >= from && at <= to)
            return true;
    return false;
}

inline QString header_of(const QString& rel)
{
    QString header = rel;
    header.replace(QRegularExpression(QStringLiteral("\\.cpp$")), QStringLiteral(".h"));
    return header;
}

struct Scan {
    const QMap<QString, QString>& files;
    const QRegularExpression& write_site;      // a write as the text shows it
    const QRegularExpression& method_constant; // a name given to the method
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
        for (auto m = method_constant.globalMatch(s.text); m.hasNext();) {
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
            for (auto m = method_constant.globalMatch(parsed.value(h).text); m.hasNext();)
                constants << m.next().captured(1);
        }
        const auto defining = [&](qsizetype at) {
            for (const auto& [from, to] : definitions)
                if (at >= from && at < to)
                    return true;
            return false;
        };
        for (auto m = write_site.globalMatch(s.text); m.hasNext();) {
            const qsizetype at = m.next().capturedStart();
            if (!defining(at))
                out << at;
        }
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

// Each file's writes outside a helper's `write = [...]`. `files`: relative
// path → text; `write_site` and `method_constant` say what a write is.
inline QMap<QString, int> offences(const QMap<QString, QString>& files, const QRegularExpression& write_site,
                                   const QRegularExpression& method_constant)
{
    Scan scan{files, write_site, method_constant, {}, {}};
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

// A list beside a check: "path count reason", one a line; # starts a
// comment. `rel`: the list's path in the checkout.
inline QMap<QString, Listed> allowlist(const QString& rel)
{
    QFile f(source::root() + QLatin1Char('/') + rel);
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

} // namespace quendal::test::write_scan

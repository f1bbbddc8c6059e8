// Checks that every text the code passes to quendal::tr, trn or tr_noop has
// an entry in the English catalogue, and that no Qt translation function
// (QObject::tr, QT_TR_NOOP, a literal context for QCoreApplication::translate)
// sneaks past it.
//
//   tr_check --catalog resources/translations/en.json core archive ...
//
// Exit code 0 when all is well, 1 with one line per finding, 2 on bad usage.

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>

#include <optional>
#include <string>
#include <vector>

namespace {

// Turns C++ sources into a flat token list and looks up the literal arguments of translation calls
// in a JSON catalogue. main loads the catalogue, gathers the files, sorts them and passes each to
// one Checker, which runs a fresh Lexer per file and matches patterns of neighbouring tokens;
// there is no parser and no scope or type information. Findings and the count of looked-up texts
// build up in the Checker across files, so main reads them only after the last one. Literals are
// decoded to their runtime value before the lookup, because the catalogue is keyed by the text
// itself and not by its spelling in the source.
enum class Kind { Identifier, String, Punct };

// Strings drop their quotes, prefix and escapes, so the kind is what separates the literal "tr"
// from the identifier tr. Comments, numbers and character literals yield no token at all.
struct Token {
    Kind kind;
    QString text; // identifier or punctuation; the decoded value for strings
    int line;
};

void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// ASCII only: any other byte outside a literal or comment ends an identifier and becomes a
// punctuation token of its own.
bool is_ident_start(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_ident_char(char c)
{
    return is_ident_start(c) || (c >= '0' && c <= '9');
}

// Returns -1 for anything that is no hex digit, including the '\0' that peek() gives at the end of
// the input; the escape loops stop on that.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A small C++ lexer: enough to tell code from comments and literals.
class Lexer {
public:
    explicit Lexer(std::string src) : s_(std::move(src)) {}

    // Good for one call per Lexer, since i_ and line_ are not reset. Every branch must move i_
    // forward, or the loop would not end.
    std::vector<Token> run()
    {
        std::vector<Token> out;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '\n') {
                ++line_;
                ++i_;
            } else if (c == '/' && peek(1) == '/') {
                // Stops in front of the newline, so that the main loop counts the line.
                while (i_ < s_.size() && s_[i_] != '\n')
                    ++i_;
            } else if (c == '/' && peek(1) == '*') {
                i_ += 2;
                // Goes through advance() because a block comment can span lines that line_ has to
                // count.
                while (i_ < s_.size() && !(s_[i_] == '*' && peek(1) == '/'))
                    advance();
                i_ += 2;
            } else if (c == '"') {
                // The line is taken before the literal is read, so a string with line
                // continuations is reported where it starts.
                const int line = line_;
                out.push_back({Kind::String, QString::fromUtf8(string_literal()), line});
            } else if (c == '\'') {
                char_literal();
            } else if (c >= '0' && c <= '9') {
                number();
            } else if (is_ident_start(c)) {
                const int line = line_;
                std::string id;
                while (i_ < s_.size() && is_ident_char(s_[i_]))
                    id += s_[i_++];
                // A prefix counts only when the quote follows it directly. Raw literals need a
                // branch of their own, as backslashes and newlines in them are plain text; without
                // it the first inner quote would end the string and the rest would be lexed as
                // code.
                if (peek(0) == '"' && (id == "R" || id == "u8R" || id == "uR" || id == "UR" || id == "LR")) {
                    out.push_back({Kind::String, QString::fromUtf8(raw_literal()), line});
                } else if (peek(0) == '"' && (id == "u8" || id == "u" || id == "U" || id == "L")) {
                    out.push_back({Kind::String, QString::fromUtf8(string_literal()), line});
                } else if (peek(0) == '\'' && (id == "u8" || id == "u" || id == "U" || id == "L")) {
                    char_literal();
                } else {
                    out.push_back({Kind::Identifier, QString::fromStdString(id), line});
                }
            } else if (c == ':' && peek(1) == ':') {
                // "::" and "->" become single tokens so that the Checker can recognise a qualifier
                // or member access by looking just one token back.
                out.push_back({Kind::Punct, QStringLiteral("::"), line_});
                i_ += 2;
            } else if (c == '-' && peek(1) == '>') {
                out.push_back({Kind::Punct, QStringLiteral("->"), line_});
                i_ += 2;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v' || c == '\\') {
                // A backslash outside a literal counts as blank, so macro bodies continued over
                // several lines are lexed like other code; the newline after it is still counted
                // above.
                ++i_;
            } else {
                out.push_back({Kind::Punct, QString(QLatin1Char(c)), line_});
                ++i_;
            }
        }
        return out;
    }

private:
    // Gives '\0' past the end, which lets callers look ahead without a bounds check of their own.
    char peek(size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
    // Steps over one character and keeps line_ right. It reads s_[i_] unchecked, so the caller
    // must have tested i_ against the size.
    void advance()
    {
        if (s_[i_] == '\n')
            ++line_;
        ++i_;
    }

    // Consumes a whole number without emitting a token. If the quote in 1'000 were left over, it
    // would be taken for the start of a character literal and the code after it would be
    // swallowed.
    void number()
    {
        // Digit separators (1'000) and exponents belong to the number.
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (is_ident_char(c) || c == '.')
                ++i_;
            else if (c == '\'' && is_ident_char(peek(1)))
                ++i_;
            else if ((c == '+' || c == '-') && i_ > 0 && (s_[i_ - 1] == 'e' || s_[i_ - 1] == 'E' || s_[i_ - 1] == 'p' || s_[i_ - 1] == 'P'))
                ++i_;
            else
                break;
        }
    }

    // Skips the literal without a token. It matters mainly for '"', whose quote would otherwise
    // open a string.
    void char_literal()
    {
        ++i_;
        while (i_ < s_.size() && s_[i_] != '\'' && s_[i_] != '\n') {
            // Steps over the escaped character too, so that '\'' does not end at its second quote.
            if (s_[i_] == '\\')
                ++i_;
            ++i_;
        }
        ++i_;
    }

    // Expects i_ on the opening quote, with the prefix already consumed. Nothing in the body is
    // decoded.
    std::string raw_literal()
    {
        ++i_; // opening quote
        std::string delim;
        while (i_ < s_.size() && s_[i_] != '(')
            delim += s_[i_++];
        ++i_;
        // The closing mark includes the delimiter: R"x(a)b)x" has the delimiter x and ends at )x",
        // so its value is a)b. Without a closing mark the value runs to the end of the file.
        const std::string end = ")" + delim + "\"";
        const size_t stop = s_.find(end, i_);
        const size_t last = stop == std::string::npos ? s_.size() : stop;
        std::string value = s_.substr(i_, last - i_);
        // Walks the body only to count its newlines, then jumps over the closing mark, which
        // contains none.
        while (i_ < last)
            advance();
        i_ = std::min(s_.size(), last + end.size());
        return value;
    }

    // Expects i_ on the opening quote and returns the decoded bytes as UTF-8, which run() converts
    // afterwards. Converting at the end lets byte escapes combine: "\xC3\xA4" becomes a single ä.
    std::string string_literal()
    {
        ++i_; // opening quote
        std::string out;
        while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\n') {
            const char c = s_[i_++];
            if (c != '\\') {
                out += c;
                continue;
            }
            const char e = peek(0);
            ++i_;
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'v': out += '\v'; break;
            case '\n': ++line_; break; // line continuation
            case 'x': {
                unsigned v = 0;
                while (hex_value(peek(0)) >= 0)
                    v = v * 16 + unsigned(hex_value(s_[i_++]));
                out += char(v & 0xFF);
                break;
            }
            case 'u':
            case 'U': {
                char32_t cp = 0;
                for (int k = 0; k < (e == 'u' ? 4 : 8) && hex_value(peek(0)) >= 0; ++k)
                    cp = cp * 16 + char32_t(hex_value(s_[i_++]));
                append_utf8(out, cp);
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    // Octal escapes have at most three digits, the first of which is already in e.
                    // For "\101" v goes 1, 8, 65, which is 'A'.
                    unsigned v = unsigned(e - '0');
                    for (int k = 0; k < 2 && peek(0) >= '0' && peek(0) <= '7'; ++k)
                        v = v * 8 + unsigned(s_[i_++] - '0');
                    out += char(v & 0xFF);
                } else {
                    out += e; // \" \\ \' \?
                }
            }
        }
        ++i_; // closing quote
        return out;
    }

    std::string s_;
    size_t i_ = 0;
    int line_ = 1;
};

struct Finding {
    QString file;
    int line;
    QString what;
};

// Collects findings over any number of check_file() calls. The catalogue maps a key, which is the
// text or the text plus U+0004 and a disambiguation, to its translation.
class Checker {
public:
    Checker(QHash<QString, QString> catalog, QString root) : catalog_(std::move(catalog)), root_(std::move(root)) {}

    void check_file(const QString& path)
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            add(path, 0, QStringLiteral("nicht lesbar: %1").arg(f.errorString()));
            return;
        }
        const std::vector<Token> toks = Lexer(f.readAll().toStdString()).run();
        for (size_t k = 0; k < toks.size(); ++k) {
            const Token& t = toks[k];
            if (t.kind != Kind::Identifier)
                continue;
            // Tested before the call check, so the mere mention of one of these names is a
            // finding, even without a parenthesis.
            if (qt_macros().contains(t.text)) {
                add(path, t.line, QStringLiteral("%1 umgeht den Katalog: quendal::tr verwenden").arg(t.text));
                continue;
            }
            const bool call = is_punct(toks, k + 1, "(");
            if (!call)
                continue;
            if (t.text == QLatin1String("translate")) {
                // The suffix covers QCoreApplication, QGuiApplication and QApplication alike. A
                // context passed as a variable is accepted; only a literal one is reported.
                if (qualifier(toks, k).endsWith(QLatin1String("Application")) && k + 2 < toks.size()
                    && toks[k + 2].kind == Kind::String)
                    add(path, t.line, QStringLiteral("translate mit festem Kontext umgeht den Katalog: quendal::tr verwenden"));
                continue;
            }
            if (t.text != QLatin1String("tr") && t.text != QLatin1String("trn") && t.text != QLatin1String("tr_noop"))
                continue;

            const QString qual = qualifier(toks, k);
            // At k = 0 the subtraction in is_punct(toks, k - 1, ...) wraps to the largest size_t,
            // which its bounds check rejects, so the calls further down need no k > 0 test.
            const bool member = k > 0 && (is_punct(toks, k - 1, ".") || is_punct(toks, k - 1, "->"));
            // Sorts out calls that are not quendal's: obj.tr(), obj->tr() and Foo::tr() are
            // reported, while trn and tr_noop in such a position are skipped silently. An
            // unqualified call passes on to the lookup.
            if (member || (is_punct(toks, k - 1, "::") && qual != QLatin1String("quendal"))) {
                if (t.text == QLatin1String("tr"))
                    add(path, t.line, QStringLiteral("Qt-eigenes tr() (%1): quendal::tr verwenden")
                                          .arg(member ? QStringLiteral("Element") : qual.isEmpty() ? QStringLiteral("::") : qual));
                continue;
            }

            // Skips the name and the parenthesis, so pos is at the first argument; literal_arg()
            // then leaves it on the comma or parenthesis behind the literal.
            size_t pos = k + 2;
            const std::optional<QString> first = literal_arg(toks, pos);
            if (!first)
                continue; // a variable: its text was marked with tr_noop where it was written
            QString key = *first;
            // Only tr has a disambiguation as its second argument. tr("Open", "menu") is looked up
            // as Open, U+0004, menu; with an empty or non-literal second argument the key stays
            // plain Open.
            if (t.text == QLatin1String("tr") && is_punct(toks, pos, ",")) {
                ++pos;
                if (const std::optional<QString> dis = literal_arg(toks, pos); dis && !dis->isEmpty())
                    key += QChar(0x0004) + *dis;
            }
            // Counts call sites, not distinct texts: the same text used twice adds two.
            ++texts_;
            check_text(path, t.line, key, t.text != QLatin1String("trn"));
        }
    }

    const QList<Finding>& findings() const { return findings_; }
    int texts() const { return texts_; }

private:
    static const QSet<QString>& qt_macros()
    {
        static const QSet<QString> names{
            QStringLiteral("QT_TR_NOOP"),        QStringLiteral("QT_TR_NOOP_UTF8"),   QStringLiteral("QT_TR_N_NOOP"),
            QStringLiteral("QT_TRANSLATE_NOOP"), QStringLiteral("QT_TRANSLATE_NOOP3"), QStringLiteral("QT_TRANSLATE_N_NOOP"),
            QStringLiteral("QT_TRID_NOOP"),      QStringLiteral("qtTrId"),             QStringLiteral("Q_DECLARE_TR_FUNCTIONS"),
        };
        return names;
    }

    // An index past the end yields false, so callers can probe k + 1 or a moved position freely.
    static bool is_punct(const std::vector<Token>& toks, size_t k, const char* p)
    {
        return k < toks.size() && toks[k].kind == Kind::Punct && toks[k].text == QLatin1String(p);
    }

    // The name before "::" in front of token k, empty when there is none.
    static QString qualifier(const std::vector<Token>& toks, size_t k)
    {
        if (k >= 2 && is_punct(toks, k - 1, "::") && toks[k - 2].kind == Kind::Identifier)
            return toks[k - 2].text;
        return {};
    }

    // Adjacent string literals at pos, joined; pos moves past them.
    static std::optional<QString> literal_arg(const std::vector<Token>& toks, size_t& pos)
    {
        // A literal wrapped as QStringLiteral("..."), QString("...") or
        // QString::fromUtf8("...") counts as the literal.
        size_t p = pos;
        // Moves to fromUtf8, so that the qualified form is handled by the wrapper branch below.
        if (p < toks.size() && toks[p].kind == Kind::Identifier && toks[p].text == QLatin1String("QString")
            && is_punct(toks, p + 1, "::") && p + 2 < toks.size() && toks[p + 2].text == QLatin1String("fromUtf8"))
            p += 2;
        if (p < toks.size() && toks[p].kind == Kind::Identifier && is_punct(toks, p + 1, "(")
            && (toks[p].text == QLatin1String("QStringLiteral") || toks[p].text == QLatin1String("QString")
                || toks[p].text == QLatin1String("fromUtf8"))) {
            // Works on a copy of the position and sets pos only on success. The wrapper must close
            // and be the whole argument: QStringLiteral("a").arg(x) is followed by a dot and
            // therefore gives no literal.
            size_t inner = p + 2;
            std::optional<QString> text = literal_arg(toks, inner);
            if (text && is_punct(toks, inner, ")")) {
                ++inner;
                if (is_punct(toks, inner, ",") || is_punct(toks, inner, ")")) {
                    pos = inner;
                    return text;
                }
            }
            return std::nullopt;
        }
        if (pos >= toks.size() || toks[pos].kind != Kind::String)
            return std::nullopt;
        QString text;
        // Joins neighbours as the compiler does, so "Open " "file" is looked up as Open file.
        while (pos < toks.size() && toks[pos].kind == Kind::String)
            text += toks[pos++].text;
        if (!is_punct(toks, pos, ",") && !is_punct(toks, pos, ")"))
            return std::nullopt; // an expression that merely starts with a literal
        return text;
    }

    // A set, so neither the order nor the repetition of placeholders counts: "{a} of {b}" matches
    // "{b}: {a}, {a}".
    static QSet<QString> placeholders(const QString& text)
    {
        static const QRegularExpression re(QStringLiteral("\\{[A-Za-z0-9_]+\\}"));
        QSet<QString> out;
        for (auto it = re.globalMatch(text); it.hasNext();)
            out.insert(it.next().captured(0));
        return out;
    }

    // Reports at most one finding per call, since a missing entry leaves no translation to
    // compare.
    void check_text(const QString& path, int line, const QString& key, bool exact_placeholders)
    {
        const auto it = catalog_.constFind(key);
        QString shown = key;
        // Makes the separator visible in messages, in the notation JSON uses for it.
        shown.replace(QChar(0x0004), QStringLiteral("\\u0004"));
        if (it == catalog_.constEnd()) {
            add(path, line, QStringLiteral("fehlt im englischen Katalog: \"%1\"").arg(shown));
            return;
        }
        // Placeholders must agree in both directions: one missing from the translation is as wrong
        // as an extra one. Calls to trn and translations containing '|' are exempt. The
        // disambiguation is cut off the key first, because it is not part of the text.
        if (exact_placeholders && !it.value().contains(QLatin1Char('|'))
            && placeholders(key.section(QChar(0x0004), 0, 0)) != placeholders(it.value()))
            add(path, line, QStringLiteral("Platzhalter der Übersetzung passen nicht zu \"%1\"").arg(shown));
    }

    void add(const QString& path, int line, const QString& what)
    {
        QString shown = path;
        // The slash in the comparison keeps a root of /src/app from shortening /src/app2/x.cpp.
        // Both sides are absolute paths, as main builds them; paths outside the root stay whole.
        if (!root_.isEmpty() && shown.startsWith(root_ + QLatin1Char('/')))
            shown = shown.mid(root_.size() + 1);
        findings_.append({shown, line, what});
    }

    QHash<QString, QString> catalog_;
    QString root_;
    QList<Finding> findings_;
    int texts_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream err(stderr);
    QTextStream out(stdout);

    QString catalog_path;
    QString root;
    QStringList inputs;
    const QStringList args = app.arguments().mid(1);
    for (int k = 0; k < args.size(); ++k) {
        // An option without a value at the end falls through to the inputs. If an option is
        // repeated, the last one wins.
        if (args[k] == QLatin1String("--catalog") && k + 1 < args.size())
            catalog_path = args[++k];
        else if (args[k] == QLatin1String("--root") && k + 1 < args.size())
            root = QFileInfo(args[++k]).absoluteFilePath();
        else
            inputs << args[k];
    }
    if (catalog_path.isEmpty() || inputs.isEmpty()) {
        err << "Aufruf: tr_check --catalog <en.json> [--root <Ordner>] <Datei oder Ordner>...\n";
        return 2;
    }

    QFile f(catalog_path);
    if (!f.open(QIODevice::ReadOnly)) {
        err << "Katalog " << catalog_path << " nicht lesbar: " << f.errorString() << "\n";
        return 1;
    }
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &perr);
    // An array at the top level parses without error, hence the separate object test.
    if (perr.error != QJsonParseError::NoError || !doc.isObject()) {
        err << "Katalog " << catalog_path << " ist kein JSON-Objekt: " << perr.errorString() << "\n";
        return 1;
    }
    // As the client loads it: entries without a non-empty text do not count.
    QHash<QString, QString> catalog;
    const QJsonObject obj = doc.object();
    for (auto it = obj.constBegin(); it != obj.constEnd(); ++it)
        if (it.value().isString() && !it.value().toString().isEmpty())
            catalog.insert(it.key(), it.value().toString());

    QStringList files;
    for (const QString& in : std::as_const(inputs)) {
        const QFileInfo info(in);
        // A file named directly is checked whatever its extension; the name filters apply only to
        // folders. Nothing removes duplicates, so a file reached twice is checked and counted
        // twice.
        if (info.isFile()) {
            files << info.absoluteFilePath();
        } else if (info.isDir()) {
            QDirIterator it(info.absoluteFilePath(), {QStringLiteral("*.cpp"), QStringLiteral("*.h"), QStringLiteral("*.hpp"), QStringLiteral("*.cc")},
                            QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext())
                files << it.next();
        } else {
            err << in << ": nicht gefunden\n";
            // A missing input stops the run before anything is checked, so a mistyped folder
            // cannot look like a clean result.
            return 2;
        }
    }
    // Directory iteration has no guaranteed order; sorting keeps the output the same from run to
    // run.
    files.sort();

    Checker checker(std::move(catalog), root);
    for (const QString& file : std::as_const(files))
        checker.check_file(file);

    for (const Finding& finding : checker.findings())
        out << finding.file << ":" << finding.line << ": " << finding.what << "\n";
    // Findings go to stdout and decide the exit code, while problems with the arguments or the
    // catalogue go to stderr.
    if (!checker.findings().isEmpty()) {
        out << checker.findings().size() << " Befund(e) in " << files.size() << " Dateien\n";
        return 1;
    }
    out << "Katalog vollständig: " << checker.texts() << " Texte in " << files.size() << " Dateien geprüft\n";
    return 0;
}

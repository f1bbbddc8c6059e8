/*
 * Checks the functions behind a travel consultation as plain calls: JSON or text goes in, and
 * strings, small structs or HTML come out, with no server and no window. The tests roughly follow
 * a consultation, from the patient record and the request through the evaluation cards and the PDF
 * answer to the stored protocol. Each test builds its own input and nothing is shared between
 * them, so they can run in any order. Where a result depends on the current day, a fixed date is
 * passed in.
 */
#include "core/fileutil.h"
#include "patient/travel/travel_model.h"
#include "patient/travel/travel_prefill.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace quendal;
using namespace quendal::travel;

namespace {
// JSON that cannot be parsed gives an empty object, so a typing error in a test shows up as
// missing values and not as a parse error.
QJsonObject obj(const char* json) { return QJsonDocument::fromJson(json).object(); }
// Joins titles and entries into one text, so that cards() can prove something absent from every
// card with a single search.
QString all(const QList<Card>& cards)
{
    QString s;
    for (const Card& c : cards)
        s += c.title + QLatin1Char('|') + c.entries.join(QLatin1Char('|')) + QLatin1Char('\n');
    return s;
}
} // namespace

class TestTravelModel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void patient_keys()
    {
        // In the server's record "name" is the family name and "prename" the first name. The
        // birthday carries a midnight time that must not be displayed.
        const QJsonObject server = obj(R"({"patnum":"7","name":"Schmidt","prename":"Eva","birthday":"1980-03-04T00:00:00","gender":"2"})");
        QCOMPARE(first_name(server), QString("Eva"));
        QCOMPARE(family_name(server), QString("Schmidt"));
        QCOMPARE(display_birth(birth_date(server)), QString("04.03.1980"));
        // A date with a two-digit year is not reinterpreted but shown as it was typed.
        QCOMPARE(display_birth("4.3.80"), QString("4.3.80"));
        // With both spellings present, "vorname" wins over "prename". "patnum" is removed so that
        // the number has to come from "nr".
        QJsonObject both = server;
        both.insert("vorname", "Anna");
        both.insert("nr", "9");
        both.remove("patnum");
        QCOMPARE(first_name(both), QString("Anna"));
        QCOMPARE(patient_number(both), QString("9"));
    }

    void age_data()
    {
        QTest::addColumn<QString>("birth");
        QTest::addColumn<int>("age");
        // On 5 October 2026 someone born on 6 October 1980 is still 45, since 2026 - 1980 = 46 is
        // reached a day later. The next row, born on the 5th, is already 46.
        QTest::newRow("iso date-time, birthday tomorrow") << "1980-10-06T00:00:00" << 45;
        QTest::newRow("iso, birthday today") << "1980-10-05" << 46;
        QTest::newRow("german, birthday past") << "01.01.2000" << 26;
        QTest::newRow("unreadable") << "kein Datum" << -1;
    }
    void age()
    {
        QFETCH(QString, birth);
        QFETCH(int, age);
        const auto got = age_on(birth, QDate(2026, 10, 5));
        // age_on() returns no value for an unreadable birth date, and -1 stands for that in the
        // table.
        QCOMPARE(got.value_or(-1), age);
    }

    void female()
    {
        // The code "2", the letters and the German and English words all count, in either case.
        // The second argument prints the value that failed.
        for (const char* g : {"2", "w", "Weiblich", "female", "F"})
            QVERIFY2(is_female(g), g);
        for (const char* g : {"1", "m", "x"})
            QVERIFY2(!is_female(g), g);
    }

    // Covers how the form's fields become the request: texts are split into lists, dates are
    // joined into a period and unneeded keys are dropped.
    void request_as_sent()
    {
        Questionnaire q;
        // The country code is put in on purpose, because the request must leave it out of the
        // destination.
        q.destinations = {obj(R"({"country":"Kenia","iso_code":"KE","arrival":"01.02.2027","departure":"10.02.2027","conditions":"mittel","transit":false})")};
        q.from = QDate(2027, 2, 1);
        q.to = QDate(2027, 2, 10);
        q.travel_type = "Rundreise";
        q.age = 40;
        // Split at the commas and trimmed, with the blank part in the middle dropped, so two
        // diseases remain.
        q.chronic = " Asthma, , Diabetes ";
        q.existing_vaccinations = {"Typhus"};
        // Tetanus has protection with dates and is passed on in the details. Tollwut with status
        // "keine" is not, and neither is Typhus, which appears only among the existing
        // vaccinations.
        q.protection_items = QJsonDocument::fromJson(R"([{"name":"Tetanus","status":"geschuetzt","last":"2020-01-01","valid_until":"2030-01-01","note":""},{"name":"Tollwut","status":"keine"}])").array();
        const QJsonObject r = consultation_request(q);
        QCOMPARE(r.value("travel_period").toString(), QString("01.02.2027 bis 10.02.2027"));
        QCOMPARE(r.value("fetch_advisories").toBool(), true);
        QVERIFY(!r.value("destinations").toArray().at(0).toObject().contains("iso_code"));
        const QJsonObject h = r.value("health").toObject();
        QCOMPARE(h.value("chronic_diseases").toArray(), (QJsonArray{"Asthma", "Diabetes"}));
        // A missing key also reads as an empty array, so this check accepts both an empty list and
        // none.
        QCOMPARE(h.value("allergies").toArray(), QJsonArray());
        QCOMPARE(h.value("age").toInt(), 40);
        QCOMPARE(h.value("vaccination_details").toObject().keys(), QStringList{"Tetanus"});
        QCOMPARE(h.value("vaccination_details").toObject().value("Tetanus").toObject().value("valid_until").toString(), QString("2030-01-01"));
    }

    void country_answers_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("lines");
        QTest::addColumn<QString>("error");
        QByteArray many = "[";
        // The comma goes before every element but the first, since a trailing one would make the
        // JSON invalid.
        for (int i = 0; i < 25; ++i)
            many += (i ? "," : "") + QByteArray(R"({"name_de":"Land","iso_code":"XX"})");
        many += "]";
        // Long answers are cut to ten lines. An empty list is a valid result with no error,
        // whereas an empty object is read as a server that did not answer.
        QTest::newRow("25 -> 10") << many << 10 << "";
        QTest::newRow("empty list") << QByteArray("[]") << 0 << "";
        QTest::newRow("detail") << QByteArray(R"({"detail":"kaputt"})") << 0 << "kaputt";
        QTest::newRow("empty") << QByteArray("{}") << 0 << "Server nicht erreichbar oder Endpunkt antwortet nicht";
        // An object with neither a detail nor a list is reported with the name of its JSON type.
        QTest::newRow("other object") << QByteArray(R"({"x":1})") << 0 << "Unerwartete Antwort: object";
    }
    void country_answers()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, lines);
        QFETCH(QString, error);
        // The function takes a QJsonValue and a parsed document is not one, so array and object
        // have to be unwrapped separately.
        const SearchOutcome out = read_country_answer(QJsonDocument::fromJson(json).isArray()
                                                          ? QJsonValue(QJsonDocument::fromJson(json).array())
                                                          : QJsonValue(QJsonDocument::fromJson(json).object()));
        QCOMPARE(out.lines.size(), lines);
        QCOMPARE(out.error, error);
        if (lines)
            QCOMPARE(out.lines.first(), QString("Land (XX)"));
    }

    void ticks()
    {
        const auto items = [](const char* json) { return QJsonDocument::fromJson(json).array(); };
        // Diphtherie is due for a refresh: that still leaves the basic tick set but prevents the
        // booster tick, and it keeps Diphtherie out of the vaccine list.
        AutoTicks t = protection_ticks(items(R"([{"name":"Tetanus","status":"geschuetzt"},{"name":"Diphtherie","status":"auffrischen"},{"name":"Poliomyelitis","status":"geschuetzt"},{"name":"Typhus","status":"geschuetzt"}])"));
        QVERIFY(t.basic);
        QVERIFY(!t.booster);
        QCOMPARE(t.vaccines, (QStringList{"Tetanus", "Poliomyelitis", "Typhus"}));
        // With Tetanus and Diphtherie both protected the booster tick is set, even though the
        // basic one is not.
        t = protection_ticks(items(R"([{"name":"Tetanus","status":"geschuetzt"},{"name":"Diphtherie","status":"geschuetzt"}])"));
        QVERIFY(!t.basic); // no Poliomyelitis
        QVERIFY(t.booster);
    }

    void cards()
    {
        // Stands for markup inside server text. It must come out escaped, because the entries are
        // HTML.
        const QString script = "<script>x</script>";
        // The name of a vaccine may be under "vaccine", "name" or "impfung", and the three entries
        // use one key each.
        QJsonObject ev = obj(R"({
          "vaccinations":[{"vaccine":"Gelbfieber","priority":"pflicht","status":"fehlend","fuer_laender":["Kenia","Uganda"],"reason":"Einreise"},
                          {"name":"Typhus","empfehlung":"nach_ermessen"},{"impfung":"Tollwut"}],
          "malaria":[{"country":"Kenia","risk_level":"hoch","prophylaxis":"chemo_prophylaxe","medikamente":[{"name":"Atovaquon"},{"name":"Mefloquin","suitable":false}]}],
          "infection_risks":[{"disease":"Dengue","country":"Kenia","impfbar":false,"info":"Mücken"}],
          "alerts":["Achtung",{"severity":"critical","message":"Ebola","action":"meiden"}],
          "travel_pharmacy":{"pflicht":[],"empfohlen":["Pflaster","Mückenschutz"]}
        })");
        // QJsonObject keeps its keys sorted, so Kenia is the first entry and Peru the second.
        // Kenia's text is long enough for its script to be cut away, so the escaping is proved by
        // Peru's short summary.
        ev.insert("advisories", QJsonObject{{"Kenia", QJsonObject{{"warning_level", "teilreisewarnung"},
                                                                  {"current_info", QString(1000, 'a') + script}}},
                                            {"Peru", QJsonObject{{"security_summary", script}}}});
        const Palette p = palette(false);
        // The cards come in a fixed order, which the indexes below depend on: vaccinations,
        // malaria, infection risks, advisories, alerts, travel pharmacy.
        const QList<Card> c = evaluation_cards(ev, p);
        QCOMPARE(c.size(), 6);
        QCOMPARE(c[0].title, QString("Impfempfehlungen (3)"));
        QVERIFY(c[0].entries[0].contains("<b>Gelbfieber</b>"));
        QVERIFY(c[0].entries[0].contains("[Pflicht]"));
        QVERIFY(c[0].entries[0].contains("(✗ fehlend)"));
        QVERIFY(c[0].entries[0].contains("Für: Kenia, Uganda"));
        QVERIFY(c[0].entries[0].contains(p.danger));
        // A priority with an underscore is shown with a space and a capital first letter, and a
        // missing one becomes "Info".
        QVERIFY(c[0].entries[1].contains("[Nach ermessen]"));
        QVERIFY(c[0].entries[2].contains("[Info]"));
        QVERIFY(c[1].entries[0].contains("Atovaquon"));
        // A medicine marked as not suitable is left out, while one without that field, like
        // Atovaquon, is listed.
        QVERIFY(!c[1].entries[0].contains("Mefloquin"));
        QVERIFY(c[1].entries[0].contains("Chemo prophylaxe"));
        QVERIFY(c[2].entries[0].contains("<b>Dengue</b> (Kenia)"));
        QVERIFY(!all(c).contains("<script>"));
        QVERIFY(all(c).contains("&lt;script&gt;"));
        QVERIFY(c[3].entries[0].contains("TEILREISEWARNUNG"));
        // The two checks together fix the cut: 300 letters in a row are present, 301 are not.
        QVERIFY(c[3].entries[0].contains(QString(300, 'a')));
        QVERIFY(!c[3].entries[0].contains(QString(301, 'a')));
        // Peru has no warning level, and the card says so instead of leaving it out.
        QVERIFY(c[3].entries[1].contains("KEINE"));
        QVERIFY(c[4].alert);
        // An alert may be a plain string or an object. The second one is critical and takes the
        // danger colour.
        QVERIFY(c[4].entries[1].contains(p.danger));
        // The empty "pflicht" list produces no line, so this card has a single entry.
        QCOMPARE(c[5].entries, QStringList{"<b>Empfohlen:</b> Pflaster, Mückenschutz"});
        QVERIFY(evaluation_cards({}, p).isEmpty());
    }

    void pdf_answers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("disposition");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("text"); // name or error
        QTest::newRow("quoted") << 200 << QByteArray("application/pdf") << QByteArray("attachment; filename=\"Beratung Meier.pdf\"") << QByteArray("%PDF") << true << "Beratung Meier.pdf";
        QTest::newRow("unquoted") << 200 << QByteArray("application/pdf") << QByteArray("attachment; filename=b.pdf") << QByteArray("%PDF") << true << "b.pdf";
        QTest::newRow("absent") << 200 << QByteArray("application/pdf") << QByteArray() << QByteArray("%PDF") << true << "reiseberatung.pdf";
        // The directory part is dropped and the missing ending added, so "../x" becomes "x.pdf".
        QTest::newRow("path") << 200 << QByteArray("application/pdf") << QByteArray("attachment; filename=\"../x\"") << QByteArray("%PDF") << true << "x.pdf";
        // Status 200 is not enough: the content type decides whether the body is taken as a PDF. A
        // JSON body is searched for a detail text, and other types are named in the error.
        QTest::newRow("json 200") << 200 << QByteArray("application/json") << QByteArray() << QByteArray(R"({"detail":"kein KI"})") << false << "kein KI";
        QTest::newRow("json 200 no detail") << 200 << QByteArray("application/json") << QByteArray() << QByteArray("{}") << false << "Unbekannter Fehler";
        QTest::newRow("html 200") << 200 << QByteArray("text/html") << QByteArray() << QByteArray("<html>") << false << "Unerwartete Antwort: text/html";
        QTest::newRow("500 detail") << 500 << QByteArray("application/json") << QByteArray() << QByteArray(R"({"detail":"weg"})") << false << "weg";
        // The two fallback texts differ by a colon: JSON without a detail gives "Server-Fehler
        // 500", a body that is not JSON "Server-Fehler: 502". The comparison is exact, so both
        // spellings are fixed here.
        QTest::newRow("500 json") << 500 << QByteArray("application/json") << QByteArray() << QByteArray("{}") << false << "Server-Fehler 500";
        QTest::newRow("502 text") << 502 << QByteArray("text/plain") << QByteArray() << QByteArray("bad") << false << "Server-Fehler: 502";
    }
    void pdf_answers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, disposition);
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, text);
        http::Result r;
        r.response.status = status;
        r.response.ok = status < 400;
        r.response.content = body;
        r.response.headers.append(qMakePair(QByteArray("Content-Type"), type));
        // The header is added only when the row has one, so the "absent" row has no such header at
        // all, not an empty one.
        if (!disposition.isEmpty())
            r.response.headers.append(qMakePair(QByteArray("Content-Disposition"), disposition));
        const PdfAnswer a = read_pdf_answer(r);
        QCOMPARE(a.ok, ok);
        QCOMPARE(ok ? a.name : a.error, text);
        // No answer: the user reads German, never libcurl's own words.
        http::Result failed;
        failed.failure = http::Failure::Timeout;
        failed.error = "Operation timed out after 60000 milliseconds";
        QCOMPARE(read_pdf_answer(failed).error, QString("Die Gegenstelle hat nicht rechtzeitig geantwortet."));
    }

    void disposition_names()
    {
        // The literal is split because a hex escape takes in every hex digit that follows: "\x01b"
        // would be one character. The control character is removed from the name.
        QCOMPARE(disposition_file_name("attachment; filename=\"a\x01" "b.pdf\""), QString("ab.pdf"));
        // A name made only of dots leaves nothing usable, so the result is empty, the same as for
        // a header without a file name.
        QCOMPARE(disposition_file_name("attachment; filename=\"..\""), QString());
        QCOMPARE(disposition_file_name("inline"), QString());
        QCOMPARE(pdf_label("Reise.pdf"), QString("Reise"));
        QCOMPARE(pdf_label(""), QString("Reiseberatung"));
    }

    // The last dose's date in German, left out when unreadable.
    void protection_last_dose_data()
    {
        QTest::addColumn<QJsonValue>("last");
        QTest::addColumn<QString>("shown");
        QTest::newRow("date") << QJsonValue("2024-05-01") << "(1×, zuletzt 01.05.2024)";
        QTest::newRow("date and time") << QJsonValue("2024-05-01T10:00:00") << "(1×, zuletzt 01.05.2024)";
        QTest::newRow("missing") << QJsonValue() << "(1×)";
        QTest::newRow("empty") << QJsonValue("") << "(1×)";
        QTest::newRow("unreadable") << QJsonValue("irgendwann") << "(1×)";
    }

    void protection_last_dose()
    {
        QFETCH(QJsonValue, last);
        QFETCH(QString, shown);
        QJsonObject item{{"name", "Typhus"}, {"status", "geschuetzt"}, {"doses", 1}};
        // A null value stands for "missing" in the table and must not be stored, or the key would
        // exist with a null in it.
        if (!last.isNull())
            item["last"] = last;
        const QString html = protection_summary(QJsonObject{{"items", QJsonArray{item}}}, QDate(2026, 10, 5), palette(false));
        QVERIFY2(html.contains(shown), qPrintable(html));
        // Catches the word left standing without a date, which would happen if an unreadable value
        // were inserted as empty text.
        QVERIFY(!html.contains("zuletzt )"));
    }

    void protocol_text()
    {
        QCOMPARE(protocol_date(obj(R"({"created_at":"2026-10-05T09:00:00"})")), QString("2026-10-05"));
        // The umlaut is sent as percent-encoded UTF-8, where "ü" is the two bytes C3 BC. An empty
        // status gives no query at all, not even the question mark.
        QCOMPARE(consultations_query(QStringLiteral("durchgeführt")), QString("?status=durchgef%C3%BChrt"));
        QCOMPARE(consultations_query(""), QString());
        // Destinations may be stored as finished text or as a list of objects, and both give the
        // same comma-separated form.
        QCOMPARE(destinations_text(QJsonValue("Thailand, Laos")), QString("Thailand, Laos"));
        QCOMPARE(destinations_text(QJsonArray{QJsonObject{{"country", "Kenia"}}, QJsonObject{{"country", "Peru"}}}), QString("Kenia, Peru"));
        // The stored protocol is shown as HTML as well, so a name containing tags must appear as
        // text. The priority stays as stored, "[pflicht]", unlike the capitalised form on the
        // cards.
        const QString html = detail_html(obj(R"({"patient_name":"<b>Eva</b>","destinations":"Kenia",
            "evaluation_result":{"vaccinations":[{"vaccine":"Gelbfieber","priority":"pflicht","reason":"Einreise"}],
                                 "malaria":[{"country":"Kenia","risk_level":"hoch","prophylaxis":"Standby"}]}})"));
        QVERIFY(html.contains("&lt;b&gt;Eva&lt;/b&gt;"));
        QVERIFY(html.contains("• <b>Gelbfieber</b> [pflicht] – Einreise"));
        QVERIFY(html.contains("• <b>Kenia</b>: hoch – Standby"));
        QVERIFY(html.contains("<b>Reiseziel(e):</b> Kenia"));
        // A name that looks like a placeholder must pass through unchanged and not be filled in.
        QCOMPARE(detail_title(obj(R"({"patient_name":"{1}","consultation_date":"2026-10-05"})")), QString("Beratung – {1} – 2026-10-05"));
        // Blanks around the role do not matter.
        QVERIFY(may_approve(" Ärztin "));
        QVERIFY(!may_approve("mfa"));
    }

    void contraindication_stems()
    {
        // The keys come back in an order of their own, not that of the findings, and the list
        // comparison is strict about it. Part of a word is enough for a match:
        // "Hühnereiweißallergie" gives the egg allergy key.
        QCOMPARE(travel_prefill::contraindications({"Epilepsie", "Hühnereiweißallergie", "Methotrexat 7,5 mg"}),
                 (QStringList{"health_epilepsy", "health_hiv", "health_egg_allergy"}));
        // A finding that matches nothing is ignored, so the list stays empty.
        QVERIFY(travel_prefill::contraindications({"Asthma"}).isEmpty());
    }
};

QTEST_MAIN(TestTravelModel)
#include "test_travel_model.moc"

// Reading a FindItem answer of 5,000 messages into list entries, against a
// bare QXmlStreamReader pass over the same bytes (the floor any reader of
// this answer pays). Goal: at most 1.5 times the bare pass.
#include "communication/exchange/exchange_connector.h"

#include <QCoreApplication>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <benchmark/benchmark.h>

namespace {

constexpr int kItems = 5000;

// Built on the first call and kept, so both benchmarks read identical bytes. They call it ahead of
// their loops, which keeps the building out of the measured time.
const QByteArray& answer()
{
    static const QByteArray bytes = [] {
        const QString t = QStringLiteral("http://schemas.microsoft.com/exchange/services/2006/types");
        const QString m = QStringLiteral("http://schemas.microsoft.com/exchange/services/2006/messages");
        const QString s = QStringLiteral("http://schemas.xmlsoap.org/soap/envelope/");
        QByteArray out;
        QXmlStreamWriter w(&out);
        w.writeStartDocument();
        // Namespaces written before the first element are declared on that element, here Envelope.
        // Everything below then carries just the prefix, with no declaration repeated per message.
        w.writeNamespace(s, "s");
        w.writeNamespace(m, "m");
        w.writeNamespace(t, "t");
        w.writeStartElement(s, "Envelope");
        w.writeStartElement(s, "Body");
        w.writeStartElement(m, "FindItemResponse");
        w.writeStartElement(m, "ResponseMessages");
        w.writeStartElement(m, "FindItemResponseMessage");
        w.writeAttribute("ResponseClass", "Success");
        w.writeTextElement(m, "ResponseCode", "NoError");
        w.writeStartElement(m, "RootFolder");
        w.writeAttribute("TotalItemsInView", QString::number(kItems));
        w.writeAttribute("IncludesLastItemInRange", "true");
        w.writeStartElement(t, "Items");
        for (int i = 0; i < kItems; ++i) {
            w.writeStartElement(t, "Message");
            w.writeStartElement(t, "ItemId");
            // The number keeps each Id distinct, and the padding makes it long: 117 characters for
            // item 0, 120 for item 4999.
            w.writeAttribute("Id", QStringLiteral("AAMkAGI2TG93AAA=%1").arg(i) + QString(100, QLatin1Char('x')));
            w.writeAttribute("ChangeKey", "CQAAABYAAAC0");
            w.writeEndElement();
            // The umlauts and the ß take two bytes each in the UTF-8 output, so the readers also
            // have to decode text beyond ASCII.
            w.writeTextElement(t, "Subject", QStringLiteral("Laborbefund Müller, Größe %1").arg(i));
            w.writeTextElement(t, "DateTimeReceived", "2024-01-01T09:00:00Z");
            // True for items 0, 3, 6 and so on, 1667 of the 5000; IsRead below alternates, so both
            // values occur in both fields.
            w.writeTextElement(t, "HasAttachments", i % 3 ? "false" : "true");
            w.writeTextElement(t, "Importance", "Normal");
            w.writeStartElement(t, "From");
            w.writeStartElement(t, "Mailbox");
            w.writeTextElement(t, "Name", "Labor Dr. Weber");
            w.writeTextElement(t, "EmailAddress", "befunde@labor-weber.test");
            w.writeEndElement();
            w.writeEndElement();
            w.writeTextElement(t, "IsRead", i % 2 ? "true" : "false");
            w.writeEndElement();
        }
        // Closes the seven elements still open, from Items out to Envelope, so it has to run
        // before the bytes are returned.
        w.writeEndDocument();
        return out;
    }();
    return bytes;
}

void BM_FindItemEntries(benchmark::State& state)
{
    const QByteArray& bytes = answer();
    for (auto _ : state) {
        const quendal::exchange::ItemPage page = quendal::exchange::parse_find_items(bytes);
        // A parser that dropped entries would look fast, so a wrong count marks the run as failed.
        if (page.entries.size() != kItems)
            state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(page);
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_BareReaderPass(benchmark::State& state)
{
    const QByteArray& bytes = answer();
    for (auto _ : state) {
        // A reader is used up after one pass, so each iteration makes a new one over the same
        // bytes.
        QXmlStreamReader r(bytes);
        qsizetype seen = 0;
        // atEnd() also turns true on a parse error, so the loop ends on broken input too.
        while (!r.atEnd()) {
            // Fetching the text makes the pass touch the element values; attributes such as Id are
            // parsed but not looked at.
            if (r.readNext() == QXmlStreamReader::Characters)
                seen += r.text().size();
        }
        benchmark::DoNotOptimize(seen);
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

// Registered first, so the floor is reported above the figure to hold against it.
BENCHMARK(BM_BareReaderPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindItemEntries)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

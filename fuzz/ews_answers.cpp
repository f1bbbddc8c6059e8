// Answers of an Exchange server: the streamed message list and the element
// tree the other operations read.

#include "communication/exchange/ews_xml.h"
#include "communication/exchange/exchange_connector.h"
#include "fuzz/fuzz_target.h"

namespace {

using namespace quendal::exchange;

// Reads the same bytes in two independent ways, as a message list with parse_find_items and as an
// element tree with xml::parse. Neither result is compared with the other; each has to keep its
// own promises on any input, broken XML included. The seeds put different contents into one shared
// envelope, next to a fault and a cut answer.
void run(const uint8_t* bytes, size_t size)
{
    const QByteArray answer(reinterpret_cast<const char*>(bytes), qsizetype(size));
    const ItemPage page = parse_find_items(answer);
    // An item may go without an entry, but no entry may come without an item counted for it.
    QUENDAL_FUZZ_CHECK(page.entries.size() <= page.items);
    for (const QJsonValue& v : page.entries) {
        const QJsonObject e = v.toObject();
        QUENDAL_FUZZ_CHECK(e.value(QStringLiteral("id")).isString());
        // An entry needs a subject to show even if the answer has none, as with the meeting
        // request in the seeds.
        QUENDAL_FUZZ_CHECK(!e.value(QStringLiteral("subject")).toString().isEmpty());
        // toString() is also empty for a missing member, so the list may leave `body` out but must
        // not fill it.
        QUENDAL_FUZZ_CHECK(e.value(QStringLiteral("body")).toString().isEmpty());
    }
    QString error;
    const auto tree = xml::parse(answer, &error);
    // A failed parse has to say why; the text is not checked after a successful one.
    QUENDAL_FUZZ_CHECK(tree.has_value() || !error.isEmpty());
}

QList<quendal::fuzz::Seed> seeds()
{
    // Opens the elements that `tail` closes, so whatever stands between them makes a complete
    // document.
    const QByteArray head =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
        "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><s:Body><m:FindItemResponse>"
        "<m:ResponseMessages>";
    const QByteArray tail = "</m:ResponseMessages></m:FindItemResponse></s:Body></s:Envelope>";
    // One full message, a contact, and a meeting request without subject or sender name.
    const QByteArray items =
        "<m:FindItemResponseMessage ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode>"
        "<m:RootFolder TotalItemsInView=\"3\" IncludesLastItemInRange=\"false\"><t:Items>"
        "<t:Message><t:ItemId Id=\"AAMk1\" ChangeKey=\"CQ\"/><t:Subject>Befund Müller</t:Subject>"
        "<t:DateTimeReceived>2024-01-01T09:00:00Z</t:DateTimeReceived><t:HasAttachments>true</t:HasAttachments>"
        "<t:Importance>High</t:Importance><t:From><t:Mailbox><t:Name>Labor</t:Name>"
        "<t:EmailAddress>labor@labor.test</t:EmailAddress></t:Mailbox></t:From><t:IsRead>false</t:IsRead></t:Message>"
        "<t:Contact><t:ItemId Id=\"AAMk2\"/><t:Subject>Karte</t:Subject></t:Contact>"
        "<t:MeetingRequest><t:ItemId Id=\"AAMk3\"/><t:From><t:Mailbox><t:EmailAddress>a@b.test</t:EmailAddress>"
        "</t:Mailbox></t:From></t:MeetingRequest></t:Items></m:RootFolder></m:FindItemResponseMessage>";
    const QByteArray refused =
        "<m:FindItemResponseMessage ResponseClass=\"Error\"><m:MessageText>kaputt</m:MessageText>"
        "<m:ResponseCode>ErrorFolderNotFound</m:ResponseCode></m:FindItemResponseMessage>";
    const QByteArray fault = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                             "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>Nein</faultstring>"
                             "</s:Fault></s:Body></s:Envelope>";
    // "cut" ends 300 bytes into the items, inside the first message but after its subject.
    return {
        {QStringLiteral("items"), head + items + tail},
        {QStringLiteral("refused"), head + refused + tail},
        {QStringLiteral("fault"), fault},
        {QStringLiteral("cut"), (head + items).left(head.size() + 300)},
    };
}

} // namespace

QUENDAL_FUZZ_TARGET(ews_answers, run, seeds);

// What the UPnP client reads from outside and writes to it, without a
// network: discovery and daemon answers, URLs, descriptions, SOAP bodies
// and replies, the protocol names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Shared/UPNP/UPnPClient.h"

namespace Tarvolin::UPNP {
namespace {

// Owns the linked list that the parsers build through `&head`: they put new entries in front, and
// the destructor frees the whole chain even when an assertion leaves the test early. A copy would
// free the same nodes twice, so pass it by reference. Entries() keeps the list order, so the entry
// parsed last comes first.
struct DeviceList {
    UPnPDeviceEntry* head = nullptr;
    ~DeviceList() { FreeDeviceList(head); }
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> out;
        for (const UPnPDeviceEntry* e = head; e != nullptr; e = e->next)
            out.push_back(e->descriptionUrl + "|" + e->searchTarget);
        return out;
    }
};

TEST(UPnPProtocolName, NormaliseProtocol)
{
    struct Case {
        const char* text;
        const char* expected;
    };
    // The rows fix where a name may end: after its three letters there must be the end of the text
    // or a blank. So "TCP rest" and "Udp " are taken, while "TCPX" and "TCP\t" are refused, a tab
    // not counting as a blank. Whatever case came in, the result is in capitals, since it goes
    // into the SOAP arguments.
    const Case cases[] = {{"TCP", "TCP"}, {"tcp", "TCP"}, {"Tcp", "TCP"}, {"tCp", "TCP"}, {"TCP rest", "TCP"},
                          {"udp", "UDP"}, {"UDP", "UDP"}, {"Udp ", "UDP"}, {"TCPX", nullptr}, {"TC", nullptr},
                          {"", nullptr},  {"UDPP", nullptr}, {"TCP\t", nullptr}, {"XCP", nullptr}};
    for (const Case& c : cases) {
        const char* got = NormaliseProtocol(c.text);
        if (c.expected == nullptr)
            EXPECT_EQ(got, nullptr) << c.text;
        else
            EXPECT_STREQ(got, c.expected) << c.text;
    }
    EXPECT_EQ(NormaliseProtocol(nullptr), nullptr);
}

TEST(UPnPHttpUrl, ParseHttpUrl)
{
    struct Case {
        std::string url;
        bool ok;
        std::string host;
        unsigned port;
        std::string path;
    };
    // The host buffer below has 257 bytes, so 256 characters and the terminating zero just fit.
    // One character more has to be refused, neither cut nor written past the end; the two strings
    // sit on either side of that limit.
    const std::string longHost(257, 'h');
    const std::string maxHost(256, 'h');
    const Case cases[] = {
        {"http://10.0.0.1:5000/ctl/IPConn", true, "10.0.0.1", 5000, "/ctl/IPConn"},
        {"http://gateway/rootDesc.xml", true, "gateway", 80, "/rootDesc.xml"},
        {"http://gateway:80/", true, "gateway", 80, "/"},
        {"http://a/b:c/d", true, "a", 80, "/b:c/d"},
        {"http://" + maxHost + "/x", true, maxHost, 80, "/x"},
        {"http://gateway", false, "", 0, ""},
        {"http://gateway:5000", false, "", 0, ""},
        {"ftp://gateway/x", false, "", 0, ""},
        {"gateway/x", false, "", 0, ""},
        {"http://:5000/x", false, "", 0, ""},
        {"http:///x", false, "", 0, ""},
        {"http://" + longHost + "/x", false, "", 0, ""},
        {"http://h:70000/x", false, "", 0, ""},
        {"http://h:/x", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        // The outputs are made anew for each row, so a value left from the row before cannot make
        // a later one pass.
        char host[257] = {};
        std::uint16_t port = 0;
        std::string path;
        ASSERT_EQ(ParseHttpUrl(c.url.c_str(), host, &port, &path), c.ok) << c.url;
        // What a refused URL leaves in the outputs is not part of the contract, so the empty host,
        // port 0 and empty path in those rows are fillers and are not compared.
        if (!c.ok)
            continue;
        EXPECT_EQ(std::string(host), c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
    }
}

TEST(UPnPDiscoveryAnswer, LocationAndSearchTarget)
{
    DeviceList list;
    // The lines that matter stand apart, with USN, EXT and SERVER between them, and LOCATION has
    // three blanks before its value. The expected entry below has no blanks, so the parser must
    // skip them and must not rely on the order of the headers.
    const std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + std::string(kTargetGateway) +
                               "\r\nUSN: uuid:1::x\r\nEXT:\r\nSERVER: Linux UPnP/1.1 Router/1\r\n"
                               "LOCATION:   http://10.77.1.1:49152/rootDesc.xml\r\n\r\n";
    ASSERT_TRUE(ParseDiscoveryAnswer(answer.data(), answer.size(), &list.head));
    // Names in any case, lines ended by LF alone too; the newest first.
    const std::string second = "HTTP/1.1 200 OK\nlocation: http://10.0.0.9/d.xml\nst: upnp:rootdevice\n";
    ASSERT_TRUE(ParseDiscoveryAnswer(second.data(), second.size(), &list.head));
    EXPECT_EQ(list.Entries(),
              (std::vector<std::string>{"http://10.0.0.9/d.xml|upnp:rootdevice",
                                        "http://10.77.1.1:49152/rootDesc.xml|" + std::string(kTargetGateway)}));
    // Without either line nothing is added.
    for (std::string partial : {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n",
                                "HTTP/1.1 200 OK\r\nLOCATION: http://x/y\r\n\r\n", "", "LOCATION"}) {
        // A list of its own for each text, so that a wrongly added entry shows in `head` and
        // cannot be mistaken for one from an earlier answer. The last two texts cover an empty
        // answer and a header name with no colon after it.
        DeviceList none;
        EXPECT_FALSE(ParseDiscoveryAnswer(partial.data(), partial.size(), &none.head)) << partial;
        EXPECT_EQ(none.head, nullptr);
    }
}

// Encodes a length as the daemon does: seven bits to a byte, the high bit set on all bytes but the
// last. 216 is 1 * 128 + 88, which gives 0x81 0x58; 5000 is 39 * 128 + 8, which gives 0xA7 0x08.
// Lengths below 128 take a single byte equal to the length.
std::string Length(std::size_t n)
{
    // The daemon's 7-bit groups, most significant first.
    std::string groups;
    // The body runs once even for n = 0, so an empty text still gets its one length byte. A plain
    // while loop would write nothing, and the reader would take the next field's length for this
    // one's.
    do {
        groups.insert(groups.begin(), static_cast<char>(n & 0x7F));
        n >>= 7;
    } while (n != 0);
    // The last group is left out of the loop because its clear high bit is what tells the reader
    // that the length ends there.
    for (std::size_t i = 0; i + 1 < groups.size(); ++i)
        groups[i] = static_cast<char>(groups[i] | 0x80);
    return groups;
}

// One field of the daemon's answer: the length, then that many bytes, with no terminating zero.
std::string Field(const std::string& text) { return Length(text.size()) + text; }

TEST(UPnPDaemonAnswer, DevicesAndBounds)
{
    const std::string longUrl = "http://10.0.0.1/" + std::string(200, 'a');  // a two-byte length
    // An answer is one byte with the number of devices, then three fields for each device:
    // description URL, search target and USN. The USN does not show in Entries(), but it has to be
    // present for the device after it to be found at the right place.
    const std::string two = std::string(1, '\x02') + Field(longUrl) + Field(kTargetGateway) + Field("uuid:1") +
                            Field("http://10.0.0.2/d.xml") + Field(kTargetRoot) + Field("uuid:2");
    {
        DeviceList list;
        ParseDaemonAnswer(reinterpret_cast<const unsigned char*>(two.data()), two.size(), &list.head);
        EXPECT_EQ(list.Entries(), (std::vector<std::string>{"http://10.0.0.2/d.xml|" + std::string(kTargetRoot),
                                                            longUrl + "|" + kTargetGateway}));
    }
    // Cut anywhere inside the second device: only the first is read.
    for (std::size_t cut = 1 + Field(longUrl).size() + Field(kTargetGateway).size() + Field("uuid:1").size();
         cut < two.size(); ++cut) {
        // The first cut falls exactly after the first device, where the second has no bytes at
        // all, and the last one drops only the final byte of its USN. The count byte still says
        // two, so the parser has to check the remaining size before each field and must not add a
        // device that is incomplete.
        DeviceList list;
        ParseDaemonAnswer(reinterpret_cast<const unsigned char*>(two.data()), cut, &list.head);
        EXPECT_EQ(list.Entries().size(), 1u) << cut;
    }
    // A count above what follows, a length past the end, an empty answer.
    const std::string liar = std::string(1, '\x09') + Field("http://x/y") + Field("st") + Field("usn");
    const std::string overlong = std::string(1, '\x01') + Length(5000) + "http://x/";
    for (const std::string& answer : {liar, overlong, std::string()}) {
        DeviceList list;
        ParseDaemonAnswer(reinterpret_cast<const unsigned char*>(answer.data()), answer.size(), &list.head);
        // The bound is loose on purpose of the input: the first answer holds one whole device
        // although it announces nine, the other two hold none. What counts is that the parser
        // comes back without inventing entries.
        EXPECT_LE(list.Entries().size(), 1u);
    }
}

// Three devices nested as in a gateway: root, WAN device, WAN connection device, with a service
// list in each. The control and SCPD URLs come in three forms: with a leading slash, without one,
// and absolute. A later test replaces pieces of this text by searching for them word for word; if
// such a piece is changed here, find() returns npos and replace() throws.
const char* const kDescription = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <URLBase>http://10.0.0.1:5000/ignored/path</URLBase>
  <device>
    <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
    <friendlyName>Home router</friendlyName>
    <manufacturer>Maker &amp; Sons</manufacturer>
    <manufacturerURL>http://maker.example/</manufacturerURL>
    <modelName>Router 9</modelName>
    <modelNumber>9.1</modelNumber>
    <presentationURL/>
    <serviceList>
      <service>
        <serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>
        <controlURL>/ctl/L3F</controlURL>
      </service>
    </serviceList>
    <deviceList>
      <device>
        <deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
        <modelName>inner model</modelName>
        <serviceList>
          <service>
            <serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
            <serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
            <controlURL>/ctl/CmnIfCfg</controlURL>
            <eventSubURL>/evt/CmnIfCfg</eventSubURL>
            <SCPDURL>/WANCfg.xml</SCPDURL>
          </service>
        </serviceList>
        <deviceList>
          <device>
            <deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
            <serviceList>
              <service>
                <serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
                <controlURL>http://10.0.0.1:6000/ctl/IPConn</controlURL>
                <eventSubURL>/evt/IPConn</eventSubURL>
                <SCPDURL>WANIPCn.xml</SCPDURL>
              </service>
            </serviceList>
          </device>
        </deviceList>
      </device>
    </deviceList>
  </device>
</root>
)";

TEST(UPnPDescription, ServicesAndGatewayInformation)
{
    GatewayDescription d;
    ParseGatewayDescription(kDescription, std::strlen(kDescription), &d);
    // The base is kept as written, path included. It is BuildGatewayUrls that reduces it to
    // scheme, host and port, as the joined URLs below show.
    EXPECT_STREQ(d.urlBase, "http://10.0.0.1:5000/ignored/path");
    EXPECT_STREQ(d.commonInterface.serviceType, kServiceCommonInterface);
    EXPECT_STREQ(d.commonInterface.controlUrl, "/ctl/CmnIfCfg");
    EXPECT_STREQ(d.commonInterface.eventSubUrl, "/evt/CmnIfCfg");
    EXPECT_STREQ(d.commonInterface.scpdUrl, "/WANCfg.xml");
    EXPECT_STREQ(d.connection.serviceType, kTargetWanIp);
    EXPECT_STREQ(d.connection.controlUrl, "http://10.0.0.1:6000/ctl/IPConn");
    EXPECT_STREQ(d.connection.scpdUrl, "WANIPCn.xml");
    EXPECT_STREQ(d.gateway.deviceType, kTargetGateway);
    EXPECT_STREQ(d.gateway.friendlyName, "Home router");
    // The entity in the source text is decoded before the value is stored.
    EXPECT_STREQ(d.gateway.manufacturer, "Maker & Sons");
    EXPECT_STREQ(d.gateway.manufacturerUrl, "http://maker.example/");
    EXPECT_STREQ(d.gateway.modelName, "Router 9");  // the root device's, not the inner one's
    EXPECT_STREQ(d.gateway.modelNumber, "9.1");
    // The nesting level must end at 0 after a document in which all elements are closed, the empty
    // presentationURL element among them.
    EXPECT_EQ(d.level, 0);

    GatewayUrls urls;
    // URLBase and the description URL name the same host and port here, so this test shows how the
    // parts are joined but not which of the two bases is used. BaseChoiceAndJoin tells them apart.
    BuildGatewayUrls(&urls, d, "http://10.0.0.1:5000/rootDesc.xml");
    EXPECT_EQ(urls.connectionControlUrl, "http://10.0.0.1:6000/ctl/IPConn");  // absolute: kept
    EXPECT_EQ(urls.connectionScpdUrl, "http://10.0.0.1:5000/WANIPCn.xml");  // one '/' added
    EXPECT_EQ(urls.commonInterfaceControlUrl, "http://10.0.0.1:5000/ctl/CmnIfCfg");
}

TEST(UPnPDescription, OtherRootDeviceAndCutFields)
{
    // Works on a copy with three changes: the root is no longer a gateway, its model name has 400
    // characters, and one control URL has 301.
    std::string text = kDescription;
    const std::string igd = "urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>";
    text.replace(text.find(igd), igd.size(), "urn:schemas-upnp-org:device:MediaServer:1</deviceType>");
    const std::string model = "<modelName>Router 9</modelName>";
    text.replace(text.find(model), model.size(), "<modelName>" + std::string(400, 'm') + "</modelName>");
    const std::string control = "<controlURL>/ctl/CmnIfCfg</controlURL>";
    text.replace(text.find(control), control.size(), "<controlURL>/" + std::string(300, 'c') + "</controlURL>");
    GatewayDescription d;
    ParseGatewayDescription(text.data(), text.size(), &d);
    // The gateway's information is taken over only from a device of the gateway type, so with a
    // media server at the root both fields stay empty.
    EXPECT_STREQ(d.gateway.deviceType, "");
    EXPECT_STREQ(d.gateway.modelName, "");
    // The long name shows in the working device instead, cut to 255 characters. The later "inner
    // model" of the WAN device does not replace it.
    EXPECT_EQ(std::strlen(d.workingDevice.modelName), 255u);
    // Of the slash and 300 letters 127 characters are kept. A cut field must not upset the reading
    // of what follows, which is why the connection service further on is checked as well.
    EXPECT_EQ(std::strlen(d.commonInterface.controlUrl), 127u);
    EXPECT_STREQ(d.connection.serviceType, kTargetWanIp);
}

TEST(UPnPDescription, LastConnectionServiceAndPrefixedTags)
{
    // The services stand outside any device element and are still read. The PPP service comes
    // after the IP one and takes its place, while the third, of a type the client does not know,
    // must leave the stored connection alone.
    const std::string text =
        "<r:root><r:device><r:deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</r:deviceType>"
        "</r:device>"
        "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
        "<controlURL>/ip</controlURL></service>"
        "<service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>"
        "<controlURL>/ppp</controlURL></service>"
        "<service><serviceType>urn:other:1</serviceType><controlURL>/other</controlURL></service></r:root>";
    GatewayDescription d;
    ParseGatewayDescription(text.data(), text.size(), &d);
    EXPECT_STREQ(d.connection.serviceType, kTargetWanPpp);
    EXPECT_STREQ(d.connection.controlUrl, "/ppp");
    // End tags are compared as written: "r:device" is not "device".
    EXPECT_STREQ(d.gateway.deviceType, "");
}

TEST(UPnPDescription, CommentsSectionsAndEntitiesAreReadAsXml)
{
    // A service that would be accepted if it were read. In the rows that expect an empty control
    // URL, "/fake" in the result would show that the parser had looked inside the comment or gone
    // on after the entity declaration.
    const std::string service =
        "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
        "<controlURL>/fake</controlURL></service>";
    struct Case {
        const char* label;
        std::string document;
        const char* control;  // the connection service's control URL kept
    };
    // The row with the DOCTYPE never uses the entity it declares: the declaration alone ends the
    // reading. In the last row the text breaks off inside a second service, which must not wipe
    // out the complete first one.
    const Case cases[] = {
        {"a service commented out is no service", "<root><!-- " + service + " --></root>", ""},
        {"a character data section is text",
         "<root><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
         "<controlURL><![CDATA[/ctl?a=1&b=2]]></controlURL></service></root>",
         "/ctl?a=1&b=2"},
        {"XML's own entities and character references",
         "<root><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
         "<controlURL>/ctl?a=1&amp;b=&#x32;</controlURL></service></root>",
         "/ctl?a=1&b=2"},
        {"a document that declares entities is read no further",
         "<!DOCTYPE root [<!ENTITY e \"/ctl\">]><root>" + service + "</root>", ""},
        {"blanks before the declaration", "\r\n  <?xml version=\"1.0\"?><root>" + service + "</root>", "/fake"},
        {"a document cut short keeps what came before the cut", "<root>" + service + "<service><serviceT", "/fake"},
    };
    for (const Case& c : cases) {
        GatewayDescription d;
        ParseGatewayDescription(c.document.data(), c.document.size(), &d);
        EXPECT_STREQ(d.connection.controlUrl, c.control) << c.label;
    }
}

TEST(UPnPGatewayUrls, BaseChoiceAndJoin)
{
    struct Case {
        const char* urlBase;
        const char* descriptionUrl;
        const char* control;
        const char* expected;
    };
    const Case cases[] = {
        {"", "http://10.0.0.1:5000/rootDesc.xml", "/ctl", "http://10.0.0.1:5000/ctl"},
        {"", "http://10.0.0.1:5000/rootDesc.xml", "ctl", "http://10.0.0.1:5000/ctl"},
        {"http://10.0.0.2:80/a/b", "http://10.0.0.1:5000/d.xml", "/ctl", "http://10.0.0.2:80/ctl"},
        {"http://10.0.0.2", "http://10.0.0.1:5000/d.xml", "ctl", "http://10.0.0.2/ctl"},
        {"", "http://10.0.0.1/d.xml", "http://10.0.0.3:1/x", "http://10.0.0.3:1/x"},
    };
    for (const Case& c : cases) {
        GatewayDescription d;
        // strcpy does not look at the size of the field, so texts added to the table must be
        // shorter than the fixed arrays in GatewayDescription.
        std::strcpy(d.urlBase, c.urlBase);
        std::strcpy(d.connection.controlUrl, c.control);
        GatewayUrls urls;
        BuildGatewayUrls(&urls, d, c.descriptionUrl);
        EXPECT_EQ(urls.connectionControlUrl, c.expected) << c.urlBase << " " << c.control;
    }
}

TEST(UPnPSoap, RequestBody)
{
    std::string body;
    ASSERT_TRUE(BuildSoapBody(kTargetWanIp, "GetExternalIPAddress", nullptr, 0, &body));
    EXPECT_EQ(body, "<?xml version=\"1.0\"?>\r\n"
                    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
                    "<s:Body><m:GetExternalIPAddress xmlns:m=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                    "</m:GetExternalIPAddress></s:Body></s:Envelope>");
    // A null value still writes its element, only empty. NewRemoteHost relies on this: it stays in
    // the request as an empty pair of tags and is not left out.
    const SoapArgument arguments[] = {{"NewRemoteHost", nullptr}, {"NewExternalPort", "6881"}, {"NewProtocol", "TCP"}};
    ASSERT_TRUE(BuildSoapBody(kTargetWanIp, "DeletePortMapping", arguments, 3, &body));
    EXPECT_NE(body.find("<m:DeletePortMapping xmlns:m=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                        "<NewRemoteHost></NewRemoteHost><NewExternalPort>6881</NewExternalPort>"
                        "<NewProtocol>TCP</NewProtocol></m:DeletePortMapping>"),
              std::string::npos)
        << body;
    // Every argument needs 100 bytes of room in the 2048-byte body.
    const std::string big(1700, 'd');
    // The envelope and the first argument come to about 1985 bytes, which leaves some 60 of the
    // 2048. The second argument is short, but with less than 100 bytes of room it is refused, and
    // the whole body with it.
    const SoapArgument tooMuch[] = {{"NewPortMappingDescription", big.c_str()}, {"NewLeaseDuration", "0"}};
    EXPECT_FALSE(BuildSoapBody(kTargetWanIp, "AddPortMapping", tooMuch, 2, &body));
    const std::string huge(2100, 'd');
    // Here there is room enough before the argument, but its value alone is longer than the body
    // may be, so the length of the value has to be checked too.
    const SoapArgument oneTooLong[] = {{"NewPortMappingDescription", huge.c_str()}};
    EXPECT_FALSE(BuildSoapBody(kTargetWanIp, "AddPortMapping", oneTooLong, 1, &body));
}

TEST(UPnPSoap, ReplyValues)
{
    // The reply includes the HTTP head, and its Content-Length of 10 is far below the real body
    // size. The values are found all the same, so the parser goes by the size it is given.
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n<?xml version=\"1.0\"?><s:Envelope><s:Body>"
        "<u:GetSpecificPortMappingEntryResponse xmlns:u=\"x\">"
        "<NewInternalPort>6881</NewInternalPort><NewInternalClient>10.0.0.5</NewInternalClient>"
        "<NewEnabled>1</NewEnabled><NewEnabled>0</NewEnabled>"
        "<NewPortMappingDescription>" + std::string(100, 'x') + "</NewPortMappingDescription>"
        "<NewEmpty></NewEmpty></u:GetSpecificPortMappingEntryResponse></s:Body></s:Envelope>";
    SoapReplyValues values(reply.data(), reply.size());
    EXPECT_STREQ(values.Find("NewInternalPort"), "6881");
    EXPECT_STREQ(values.Find("NewInternalClient"), "10.0.0.5");
    EXPECT_STREQ(values.Find("NewEnabled"), "0");  // the last occurrence
    ASSERT_NE(values.Find("NewPortMappingDescription"), nullptr);
    // Values are cut to 63 characters; the description has 100.
    EXPECT_EQ(std::strlen(values.Find("NewPortMappingDescription")), 63u);
    // An empty element gives null just like a missing one, so a caller cannot tell the two apart
    // through Find().
    EXPECT_EQ(values.Find("NewEmpty"), nullptr);
    EXPECT_EQ(values.Find("errorCode"), nullptr);

    // A refusal arrives with status 500 and the reason in the body. It is read with the same
    // Find(), where a non-null errorCode marks the reply as a fault.
    const std::string fault =
        "HTTP/1.1 500 Internal Server Error\r\n\r\n<s:Envelope><s:Body><s:Fault><faultcode>s:Client</faultcode>"
        "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>714</errorCode>"
        "<errorDescription>NoSuchEntryInArray</errorDescription></UPnPError></detail></s:Fault></s:Body>"
        "</s:Envelope>";
    SoapReplyValues faultValues(fault.data(), fault.size());
    EXPECT_STREQ(faultValues.Find("errorCode"), "714");
}

TEST(UPnPActions, MissingArgumentsAndNoGateway)
{
    // In the first five calls one required argument is null and the others are filled in, so that
    // the -2 can only come from that one. The trailing null is no missing argument: the later call
    // that passes it together with a complete set gets -1, the result of a request that could not
    // be made.
    char a[64], b[64], c[64];
    std::uint32_t uptime = 0;
    EXPECT_EQ(RequestStatusInfo(nullptr, kTargetWanIp, a, &uptime, b, nullptr), -2);
    EXPECT_EQ(RequestExternalAddress("http://127.0.0.1:1/ctl", kTargetWanIp, nullptr, nullptr), -2);
    EXPECT_EQ(RequestPortMappingEntry("http://127.0.0.1:1/ctl", kTargetWanIp, nullptr, "TCP", a, b, c, nullptr), -2);
    EXPECT_EQ(RequestAddPortMapping("http://127.0.0.1:1/ctl", kTargetWanIp, "1", "1", nullptr, "d", "TCP", "1",
                                    nullptr),
              -2);
    EXPECT_EQ(RequestDeletePortMapping("http://127.0.0.1:1/ctl", kTargetWanIp, "1", nullptr, nullptr), -2);
    // Nothing listens there: the request is not sent.
    EXPECT_EQ(RequestExternalAddress("http://127.0.0.1:1/ctl", kTargetWanIp, a, nullptr), -1);
    // A control URL whose host is a name: SOAP goes only to dotted addresses.
    char reply[16];
    // Goes in as the room in the buffer and comes back as the number of bytes received. It must be
    // 0 after a failure, or the caller would read a buffer that was never filled.
    std::size_t size = sizeof reply;
    EXPECT_EQ(SoapRequest("http://localhost:1/ctl", kTargetWanIp, "GetStatusInfo", nullptr, 0, reply, &size, nullptr),
              -1);
    EXPECT_EQ(size, 0u);
}

} // namespace
} // namespace Tarvolin::UPNP

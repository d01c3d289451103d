#include "Installer/Source/Console/ConsoleText.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <sstream>
#include <string_view>

namespace {

bool IsOneOf(const xmlChar* name, std::initializer_list<const char*> names)
{
    for (const char* candidate : names)
        if (std::strcmp(reinterpret_cast<const char*>(name), candidate) == 0)
            return true;
    return false;
}

// Elements whose content is not shown on the page.
bool IsHidden(const xmlChar* name) { return IsOneOf(name, {"head", "script", "style", "template", "noscript"}); }

// Elements set apart by a blank line, and elements that only start a line.
bool IsParagraph(const xmlChar* name)
{
    return IsOneOf(name, {"p", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "dl", "table", "blockquote", "pre",
                          "hr", "address", "center", "form", "fieldset", "figure", "section", "article", "header",
                          "footer", "nav", "aside", "main"});
}

bool IsLine(const xmlChar* name)
{
    return IsOneOf(name, {"li", "dt", "dd", "tr", "div", "caption", "body", "html"});
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The text as it is gathered: a break that block elements ask for is only
// written when more text follows, so that breaks of nested and adjacent
// blocks do not add up, and the blanks of the markup around blocks (the
// line ends between list items) are no text.
class TextWriter {
public:
    // Asks for a line break (1) or a blank line (2) before the next text.
    void Break(int kind)
    {
        while (!m_text.empty() && IsBlank(m_text.back()))
            m_text.pop_back();
        if (kind > m_pending)
            m_pending = kind;
    }
    void LineBreak()
    {
        if (m_pending == 0)
            m_text += '\n';
    }
    void CellGap()
    {
        if (m_pending == 0 && !m_text.empty() && m_text.back() != '\n')
            m_text += ' ';
    }
    void Text(std::string_view text)
    {
        if (m_pending > 0 || m_text.empty() || m_text.back() == '\n')
            while (!text.empty() && IsBlank(text.front()))
                text.remove_prefix(1);
        if (text.empty())
            return;
        if (m_pending > 0 && !m_text.empty())
            m_text += m_pending == 2 ? "\n\n" : "\n";
        m_pending = 0;
        m_text += text;
    }
    const std::string& Gathered() const { return m_text; }

private:
    std::string m_text;
    int m_pending = 0;
};

void Gather(const xmlNode* node, TextWriter& writer)
{
    for (; node != nullptr; node = node->next) {
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            if (node->content != nullptr)
                writer.Text(reinterpret_cast<const char*>(node->content));
            continue;
        }
        if (node->type != XML_ELEMENT_NODE || node->name == nullptr || IsHidden(node->name))
            continue;
        if (IsOneOf(node->name, {"br"})) {
            writer.LineBreak();
            continue;
        }
        if (IsOneOf(node->name, {"td", "th"}))
            writer.CellGap();
        const int kind = IsParagraph(node->name) ? 2 : IsLine(node->name) ? 1 : 0;
        if (kind != 0)
            writer.Break(kind);
        Gather(node->children, writer);
        if (kind != 0)
            writer.Break(kind);
    }
}

// Lines trimmed, at most one blank line in a row, none first or last.
std::string Tidy(const std::string& text)
{
    std::string out;
    std::istringstream lines(text);
    std::string line;
    bool blankBefore = false;
    while (std::getline(lines, line)) {
        size_t end = line.size();
        while (end > 0 && std::isspace(static_cast<unsigned char>(line[end - 1])))
            --end;
        size_t start = 0;
        while (start < end && std::isspace(static_cast<unsigned char>(line[start])))
            ++start;
        if (start == end) {
            blankBefore = true;
            continue;
        }
        if (blankBefore && !out.empty())
            out += "\n";
        blankBefore = false;
        out.append(line, start, end - start);
        out += "\n";
    }
    return out;
}

} // namespace

std::string ConsoleHtmlToText(const std::string& html)
{
    if (html.empty() || html.size() > static_cast<size_t>(INT_MAX))
        return std::string();
    // Nothing is fetched, and the parser's complaints about the markup are
    // not the reader's business.
    htmlDocPtr document = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, nullptr,
                                         HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
    if (document == nullptr)
        return std::string();
    TextWriter writer;
    Gather(xmlDocGetRootElement(document), writer);
    xmlFreeDoc(document);
    const std::string& text = writer.Gathered();
    std::string spaced;
    spaced.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
            spaced += ' ';
            ++i;
        } else {
            spaced += text[i] == '\r' ? '\n' : text[i];
        }
    }
    return Tidy(spaced);
}

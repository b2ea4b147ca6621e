/*
 * Reads the XML update feed into items and picks the one to offer. parse accepts a feed only as a
 * whole: one bad item or an XML error throws UpdateError and nothing is returned. Its version
 * check admits only digits separated by single dots, the form compareVersions relies on when
 * newestAbove ranks the items.
 */
#include "NCBarKit/Updater/UpdateFeed.h"

#include <QString>
#include <QXmlStreamReader>

#include <charconv>

#include "NCBarKit/Updater/UpdateError.h"

namespace wexlo {
namespace {

bool validVersion(std::string_view version) {
    if (version.empty() || version.front() == '.' || version.back() == '.') {
        return false;
    }
    for (size_t i = 0; i < version.size(); ++i) {
        const char c = version[i];
        // Looking back at i - 1 is fine because a leading dot was refused above. "1.10.0" passes;
        // "1..2" fails at its second dot.
        if (!(c >= '0' && c <= '9') && !(c == '.' && version[i - 1] != '.')) {
            return false;
        }
    }
    return true;
}

}  // namespace

UpdateFeed UpdateFeed::parse(std::string_view xml) {
    QXmlStreamReader reader(QByteArray(xml.data(), static_cast<qsizetype>(xml.size())));
    UpdateFeed feed;
    bool sawRoot = false;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement) {
            continue;
        }
        if (!sawRoot) {
            if (reader.name() != u"updates") {
                throw UpdateError("The update feed is not valid: it does not start with <updates>.");
            }
            sawRoot = true;
            continue;
        }
        // Other elements are skipped, not refused, and an item counts at whatever depth it stands.
        if (reader.name() != u"item") {
            continue;
        }
        const auto attributes = reader.attributes();
        UpdateItem item;
        item.version = attributes.value(QLatin1StringView("version")).toString().toStdString();
        item.channel = attributes.value(QLatin1StringView("channel")).toString().toStdString();
        item.url = attributes.value(QLatin1StringView("url")).toString().toStdString();
        item.signature = attributes.value(QLatin1StringView("signature")).toString().toStdString();
        const std::string length = attributes.value(QLatin1StringView("length")).toString().toStdString();
        // from_chars stops at the first character that is no digit, so "12a" is caught by
        // comparing end, and a number too large for the field by error.
        const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), item.length);
        if (!validVersion(item.version) || item.url.empty() || item.signature.empty() || length.empty() ||
            error != std::errc() || end != length.data() + length.size() || item.length == 0) {
            throw UpdateError("The update feed is not valid: an item lacks a version, url, length or signature.");
        }
        feed.items.push_back(std::move(item));
    }
    // Malformed XML ends the loop early, so the items gathered until then are dropped by this
    // throw.
    if (reader.hasError()) {
        throw UpdateError("The update feed is not valid: " + reader.errorString().toStdString() + " (line " +
                          std::to_string(reader.lineNumber()) + ").");
    }
    if (!sawRoot) {
        throw UpdateError("The update feed is not valid: it is empty.");
    }
    return feed;
}

// Compares part by part as numbers, so 1.10 is above 1.9. An exhausted text keeps yielding 0,
// which makes 1.2 equal to 1.2.0. Both texts must hold only digits and dots.
int UpdateFeed::compareVersions(std::string_view a, std::string_view b) {
    auto next = [](std::string_view& text) {
        uint64_t value = 0;
        size_t i = 0;
        for (; i < text.size() && text[i] != '.'; ++i) {
            value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        }
        text.remove_prefix(i < text.size() ? i + 1 : i);
        return value;
    };
    while (!a.empty() || !b.empty()) {
        const uint64_t left = next(a);
        const uint64_t right = next(b);
        if (left != right) {
            return left < right ? -1 : 1;
        }
    }
    return 0;
}

const UpdateItem* UpdateFeed::newestAbove(const std::string& currentVersion,
                                          const std::set<std::string>& channels) const {
    const UpdateItem* newest = nullptr;
    for (const auto& item : items) {
        if (!item.channel.empty() && !channels.contains(item.channel)) {
            continue;
        }
        if (compareVersions(item.version, currentVersion) > 0 &&
            (!newest || compareVersions(item.version, newest->version) > 0)) {
            newest = &item;
        }
    }
    return newest;
}

}  // namespace wexlo

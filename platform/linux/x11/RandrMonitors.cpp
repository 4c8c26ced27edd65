/*
 * Reads the X server's active monitors and finds names for them. readRandrMonitors() returns the
 * rectangles together with the atoms and outputs that readRandrMonitorNames() then needs for its
 * requests. The second function sends its requests in batches before it collects the replies, so
 * the waits overlap instead of adding up for each monitor. The first reports failure as an error,
 * while the second leaves a name empty when nothing could be read.
 */
#include "platform/linux/x11/RandrMonitors.h"

#include "platform/DisplayName.h"
#include "platform/linux/x11/EdidProductName.h"
#include "platform/linux/x11/X11Connection.h"

#include <xcb/randr.h>

#include <optional>
#include <vector>

namespace {

// RandR's standard property for the raw EDID of an output.
constexpr char kEdidProperty[] = "EDID";
// The base block, which holds the product name; in 32-bit units.
constexpr quint32 kEdidBaseBlockUnits = 128 / 4;

// Atom and output names are Latin-1 in the X protocol.
QString textOf(const char* bytes, int length)
{
    // XCB hands out these names without a terminating zero, so the length has to come along.
    return displayNameFrom(QString::fromLatin1(bytes, length));
}

} // namespace

Result<QList<RandrMonitor>> readRandrMonitors(X11Connection& connection)
{
    xcb_connection_t* c = connection.get();
    if (!connection.hasExtension(&xcb_randr_id))
        return TessalError{connection.lost() ? connection.lossDescription()
                                             : QStringLiteral("The X server does not offer RandR.")};
    // Monitors came with RandR 1.5; the client has to announce that version.
    const auto version = connection.reply<xcb_randr_query_version_reply_t>(xcb_randr_query_version(c, 1, 5));
    // Checked before the reply, since a lost connection also leaves it null and would otherwise be
    // reported as a missing RandR 1.5.
    if (connection.lost())
        return TessalError{connection.lossDescription()};
    // 1.4 is refused, while 1.5 and 2.0 both pass.
    if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5))
        return TessalError{QStringLiteral("The X server does not list monitors (RandR 1.5 is missing).")};

    xcb_generic_error_t* rawError = nullptr;
    // The last argument asks for active monitors only.
    const auto reply
        = connection.reply<xcb_randr_get_monitors_reply_t>(xcb_randr_get_monitors(c, connection.root(), 1), &rawError);
    const XcbReply<xcb_generic_error_t> error(rawError);
    if (connection.lost())
        return TessalError{connection.lossDescription()};
    if (!reply) {
        return TessalError{QStringLiteral("The X server did not list its monitors (X error %1).")
                               .arg(error ? int(error->error_code) : 0)};
    }

    QList<RandrMonitor> monitors;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* info = it.data;
        // A monitor that spans several outputs is represented by its first. Zero stands for no
        // output, and readRandrMonitorNames() tests for it before it asks for output details or an
        // EDID.
        const quint32 output = info->nOutput > 0 ? xcb_randr_monitor_info_outputs(info)[0] : 0;
        monitors.append({output ? output : info->name, QRect(info->x, info->y, info->width, info->height), info->name,
                         output});
    }
    return monitors;
}

QList<RandrMonitorName> readRandrMonitorNames(X11Connection& connection, const QList<RandrMonitor>& monitors)
{
    xcb_connection_t* c = connection.get();
    // The monitors' names and outputs are asked for while the EDID atom is
    // looked up; the EDIDs, which need it, all go out after it.
    const xcb_intern_atom_cookie_t edidAtom = xcb_intern_atom(c, 1, sizeof(kEdidProperty) - 1, kEdidProperty);
    struct Asked {
        xcb_get_atom_name_cookie_t atomName;
        xcb_randr_get_output_info_cookie_t output;
    };
    // Both this list and the EDID list below hold one entry per monitor in the same order, because
    // the last loop pairs them by index.
    std::vector<Asked> asked;
    for (const RandrMonitor& monitor : monitors) {
        // Without an output the second cookie stays zeroed and belongs to no request, so it must
        // not be waited on; the last loop repeats the same test before using it.
        Asked requests{xcb_get_atom_name(c, monitor.nameAtom), {}};
        if (monitor.output)
            requests.output = xcb_randr_get_output_info(c, monitor.output, XCB_CURRENT_TIME);
        asked.push_back(requests);
    }
    const auto atom = connection.reply<xcb_intern_atom_reply_t>(edidAtom);
    std::vector<std::optional<xcb_randr_get_output_property_cookie_t>> edids;
    for (const RandrMonitor& monitor : monitors) {
        // The atom was looked up without creating it, so NONE means that the server knows no
        // property of that name and there is nothing to ask for.
        if (atom && atom->atom != XCB_ATOM_NONE && monitor.output) {
            edids.push_back(xcb_randr_get_output_property(c, monitor.output, atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                                          kEdidBaseBlockUnits, 0, 0));
        } else {
            // The empty entry keeps the later monitors at their own index.
            edids.push_back(std::nullopt);
        }
    }

    QList<RandrMonitorName> names;
    for (qsizetype i = 0; i < monitors.size(); ++i) {
        RandrMonitorName named;
        // Collected even when a better name turns up later, since a reply nobody takes would stay
        // queued in the connection.
        const auto atomName = connection.reply<xcb_get_atom_name_reply_t>(asked[size_t(i)].atomName);
        const QString atomText = atomName ? textOf(xcb_get_atom_name_name(atomName.get()),
                                                   xcb_get_atom_name_name_length(atomName.get()))
                                          : QString();
        if (monitors[i].output) {
            const auto output = connection.reply<xcb_randr_get_output_info_reply_t>(asked[size_t(i)].output);
            if (output) {
                named.connector = textOf(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(output.get())),
                                         xcb_randr_get_output_info_name_length(output.get()));
            }
        }
        if (const auto& edidCookie = edids[size_t(i)]) {
            const auto edid = connection.reply<xcb_randr_get_output_property_reply_t>(*edidCookie);
            // EDID is a list of bytes; any other format is not one.
            if (edid && edid->format == 8) {
                named.name = edidProductName(QByteArrayView(xcb_randr_get_output_property_data(edid.get()),
                                                            xcb_randr_get_output_property_data_length(edid.get())));
            }
        }
        // The product name wins, then the connector, then the monitor's atom name. A monitor on
        // HDMI-1 whose EDID names no product is therefore called "HDMI-1", and one without an
        // output goes by its atom name.
        if (named.name.isEmpty())
            named.name = !named.connector.isEmpty() ? named.connector : atomText;
        names.append(named);
    }
    return names;
}

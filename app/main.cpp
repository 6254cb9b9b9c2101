// pelvo: the client window. Needs CAP_NET_ADMIN for the TAP interface and
// routes; without it the window says that no TAP device opens.
#include "main_app.h"
#include "tunnel_api.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {
// The engine takes socket value 0 for "no socket": descriptors 0-2 must be
// taken before it opens any.
void hold_standard_descriptors()
{
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd > 2)
            close(null_fd);
    }
}
}  // namespace

int main(int argc, char **argv)
{
    hold_standard_descriptors();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("pelvo"));
    QApplication::setApplicationVersion(QStringLiteral("2.2.1"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/pelvo.png")));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("PELVO VPN client"));
    parser.addHelpOption();
    parser.addVersionOption();
    const ServerAddress fallback = default_server();
    QCommandLineOption server_option(
        QStringLiteral("server"),
        QStringLiteral("Rendezvous server for this run (default %1:%2).")
            .arg(fallback.host)
            .arg(fallback.port),
        QStringLiteral("HOST[:PORT]"));
    parser.addOption(server_option);
    parser.process(app);

    ServerAddress server = fallback;
    if (parser.isSet(server_option) && !parse_server(parser.value(server_option), server)) {
        std::fprintf(stderr, "pelvo: bad --server value \"%s\" (HOST or HOST:PORT)\n",
                     qPrintable(parser.value(server_option)));
        return 2;
    }

    CMainApp main_app(server, tunnel_default());
    return main_app.run();
}

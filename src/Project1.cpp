// The program's entry; what the window's names mean: HACKING.md, "The code".
#include "Unit1.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    // The program takes no options: only the program's name reaches Qt.
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication application(qtArgc, argv);
    // Lets the desktop match the window to its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("io.zarvo.AsciiClient"));
    Tzarvo_ascii_client zarvo_ascii_client;
    zarvo_ascii_client.show();
    return application.exec();
}

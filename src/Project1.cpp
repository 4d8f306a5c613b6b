#include "Unit1.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    // The program takes no options: only the program's name reaches Qt.
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication application(qtArgc, argv);
    Tzarvo_ascii_client zarvo_ascii_client;
    zarvo_ascii_client.show();
    return application.exec();
}

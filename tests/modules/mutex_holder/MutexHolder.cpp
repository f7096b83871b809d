// mutex_holder NAME: opens the system-wide mutex "Global\\NAME" in the platform folder of
// CORVANE_PLATFORM_DIR and answers one line per command read from standard input:
//   wait MS   the result of WaitForSingleObject
//   release   1 or 0, ReleaseMutex's result
// It ends at the end of its input, without releasing what it holds.
#include <iostream>
#include <string>

#include "platform/Host.h"
#include "platform/Win32.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: mutex_holder NAME\n";
        return 2;
    }
    std::wstring name = L"Global\\" + platform::FromUtf8(argv[1]);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!mutex) {
        std::cerr << "CreateMutexW failed: " << GetLastError() << "\n";
        return 1;
    }
    std::string command;
    while (std::cin >> command) {
        if (command == "wait") {
            DWORD milliseconds = 0;
            std::cin >> milliseconds;
            std::cout << WaitForSingleObject(mutex, milliseconds) << std::endl;
        } else if (command == "release") {
            std::cout << ReleaseMutex(mutex) << std::endl;
        } else {
            std::cout << "unknown" << std::endl;
        }
    }
    return 0;
}

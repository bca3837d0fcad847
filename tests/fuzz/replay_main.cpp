// Replay driver for fuzz targets built without libFuzzer: feeds every file
// of the given directories (or the files themselves) through the target once,
// plus a few fixed edge inputs, so the targets build and run in every build.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static void run_file(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return;
    std::vector<uint8_t> buf;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        buf.insert(buf.end(), chunk, chunk + n);
    std::fclose(f);
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
}

static void run_path(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        run_file(path);
        return;
    }
    DIR *d = opendir(path.c_str());
    if (!d)
        return;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            run_path(path + "/" + name);
    }
    closedir(d);
}

int main(int argc, char **argv)
{
    static const uint8_t zeros[64] = {0};
    static const uint8_t ones[64] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    LLVMFuzzerTestOneInput(zeros, 0);
    for (size_t n = 1; n <= sizeof zeros; n *= 2) {
        LLVMFuzzerTestOneInput(zeros, n);
        LLVMFuzzerTestOneInput(ones, n);
    }
    for (int i = 1; i < argc; i++)
        run_path(argv[i]);
    std::puts("replay done");
    return 0;
}

/* Reports the progress of a system update: turns the phase the updater writes
 * into the misc partition's command field into a rising value on the pipe
 * "/tmp/ota_progress". Plain C on the C library alone, so it runs anywhere the
 * updater does. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#ifndef ORV_DEVROOT
#define ORV_DEVROOT ""
#endif

#define COMMAND_SIZE 32
#define MISC_READ_SIZE 96
#define LAST_STEP 200

struct phase {
    char name[COMMAND_SIZE];
    int32_t percentage;
};

static const struct phase phases[] = {
    {"upgrade_pre", 0},
    {"boot-recovery", 30},
    {"upgrade_post", 70},
    {"upgrade_end", 100},
};

static void sleep_ms(long ms) {
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int main(int argc, char** argv) {
    char fifo_path[4096];
    char misc_path[4096];
    long period_ms = 1500;
    snprintf(fifo_path, sizeof(fifo_path), "%s%s", ORV_DEVROOT, "/tmp/ota_progress");
    snprintf(misc_path, sizeof(misc_path), "%s%s", ORV_DEVROOT, "/dev/by-name/misc");
#ifdef OTAPROGRESS_TEST_BUILD
    /* Test build only: pipe path, misc path and cycle period from the command line. */
    if (argc >= 3) {
        snprintf(fifo_path, sizeof(fifo_path), "%s", argv[1]);
        snprintf(misc_path, sizeof(misc_path), "%s", argv[2]);
    }
    if (argc >= 4) period_ms = atol(argv[3]);
#else
    (void)argc;
    (void)argv;
#endif
    setvbuf(stdout, NULL, _IOLBF, 0);

    printf("I am %d process.\n", (int)getpid());
    /* Never through a symlink: whoever can plant one must not make us overwrite its target. */
    int fifo = open(fifo_path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fifo < 0) {
        perror("Open FIFO Failed");
        return 1;
    }

    int n = 1;
    char remembered[COMMAND_SIZE] = "";
    do {
        int misc = open(misc_path, O_RDONLY | O_CLOEXEC);
        if (misc < 0) {
            printf("Open %s Failed \n", misc_path);
        } else {
            char buf[MISC_READ_SIZE];
            memset(buf, 0, sizeof(buf));
            ssize_t got = read(misc, buf, sizeof(buf));
            if (got < 0) {
                printf("read %s Failed \n", misc_path);
                close(misc);
            } else {
                char command[COMMAND_SIZE];
                memcpy(command, buf, COMMAND_SIZE);
                close(misc);
                if (strncmp(command, remembered, COMMAND_SIZE - 1) != 0) {
                    for (size_t i = 0; i < sizeof(phases) / sizeof(phases[0]); ++i) {
                        if (strncmp(phases[i].name, command, COMMAND_SIZE - 1) == 0 &&
                            n < 2 * phases[i].percentage) {
                            n = 2 * phases[i].percentage;
                        }
                    }
                    memcpy(remembered, command, COMMAND_SIZE - 1);
                    remembered[COMMAND_SIZE - 1] = '\0';
                }
            }
        }
        if (n >= LAST_STEP && strcmp(remembered, "upgrade_end") != 0) n = LAST_STEP - 1;
        printf("Now the progress status:%s \n", remembered);

        char message[16];
        snprintf(message, sizeof(message), "%6.3f", (double)((float)n / 200.0f));
        printf("Send message: %s\n", message);
        lseek(fifo, 0, SEEK_SET); /* fails on a pipe; a regular file keeps only the latest value */
        size_t size = strlen(message) + 1;
        if (write(fifo, message, size) != (ssize_t)size) {
            perror("Write FIFO Failed");
            close(fifo);
            return 1;
        }
        ++n;
        sleep_ms(period_ms);
    } while (n <= LAST_STEP);

    close(fifo);
    return 0;
}

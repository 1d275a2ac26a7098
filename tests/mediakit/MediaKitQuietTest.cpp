// A daemon never asks for the kit's call log: the kit must not keep one for it
// (it grew by about 1.5 MiB a minute). Its own executable, so that no other test
// has switched the log on first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mediakit_test.h"
#include "mpi_sys.h"

TEST(KitCallLog, KeptOnlyOnceATestAsksForIt) {
    MPP_SYS_CONF_S conf{};
    conf.nAlignWidth = 32;
    EXPECT_EQ(0, AW_MPI_SYS_SetConf(&conf));
    EXPECT_EQ(0, AW_MPI_SYS_Init());
    EXPECT_TRUE(mediakit_test::callLog().empty());

    // Faults apply whether or not calls are recorded.
    mediakit_test::injectFault("AW_MPI_SYS_Exit", -5);
    EXPECT_EQ(-5, AW_MPI_SYS_Exit());
    EXPECT_TRUE(mediakit_test::systemInitialised());
    EXPECT_TRUE(mediakit_test::callLog().empty());

    mediakit_test::clearCallLog();
    EXPECT_EQ(0, AW_MPI_SYS_Exit());
    EXPECT_EQ(std::vector<std::string>{"AW_MPI_SYS_Exit()"}, mediakit_test::callLog());
    mediakit_test::reset();
}

// The Linux routing-table query and prefix lengths.
#include <gtest/gtest.h>

#include <string>

#include "net/linux/tun_linux.h"

#include "tun_route_double.h"

using namespace tun_test;

namespace {

struct TableFile {
    std::string path;
    explicit TableFile(const std::string &content)
    {
        char tmpl[] = "/tmp/corvane-route-XXXXXX";
        const int fd = mkstemp(tmpl);
        path = tmpl;
        if (fd >= 0) {
            if (write(fd, content.data(), content.size()) != (ssize_t)content.size())
                path.clear();
            close(fd);
        }
    }
    ~TableFile()
    {
        if (!path.empty())
            unlink(path.c_str());
    }
};

const char HEADER[] = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

} // namespace

TEST(RouteLinux, PrefixLength)
{
    EXPECT_EQ(netmask_prefix_length(ip("255.255.255.255")), 32);
    EXPECT_EQ(netmask_prefix_length(ip("255.255.255.0")), 24);
    EXPECT_EQ(netmask_prefix_length(ip("128.0.0.0")), 1);
    EXPECT_EQ(netmask_prefix_length(0), 0);
    EXPECT_EQ(netmask_prefix_length(ip("255.0.255.0")), -1);
    EXPECT_EQ(netmask_prefix_length(ip("0.0.0.255")), -1);
}

TEST(RouteLinux, DefaultGatewayWithLowestMetricAndItsLan)
{
    // Addresses as the kernel prints them: the network-order word in host hex (little endian).
    const TableFile table(std::string(HEADER)
                          + "eth1\t00000000\t0164A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"  // via 192.168.100.1
                          + "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"  // via 192.0.2.1
                          + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"    // 192.0.2.0/24
                          + "eth0\t000000C0\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n"    // 192.0.0.0/8
                          + "eth1\t0064A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
    ASSERT_FALSE(table.path.empty());
    in_addr_t gw = 0, mask = 0;
    ASSERT_TRUE(linux_default_gateway_from(table.path.c_str(), &gw, &mask));
    EXPECT_EQ(gw, ip("192.0.2.1"));
    EXPECT_EQ(mask, ip("255.255.255.0")); // the longest connected prefix holding the gateway
    gw = 0;
    EXPECT_TRUE(linux_default_gateway_from(table.path.c_str(), &gw, nullptr));
    EXPECT_EQ(gw, ip("192.0.2.1"));
}

TEST(RouteLinux, NoDefaultRoute)
{
    const TableFile table(std::string(HEADER) + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                          + "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"); // not up
    in_addr_t gw = 77, mask = 77;
    EXPECT_FALSE(linux_default_gateway_from(table.path.c_str(), &gw, &mask));
    EXPECT_EQ(gw, 77u);
    EXPECT_EQ(mask, 77u);
    EXPECT_FALSE(linux_default_gateway_from("/nonexistent/route", &gw, &mask));
    const TableFile empty("");
    EXPECT_FALSE(linux_default_gateway_from(empty.path.c_str(), &gw, &mask));
}

TEST(RouteLinux, GatewayWithoutConnectedRouteGetsAClassCMask)
{
    const TableFile table(std::string(HEADER) + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    in_addr_t gw = 0, mask = 0;
    ASSERT_TRUE(linux_default_gateway_from(table.path.c_str(), &gw, &mask));
    EXPECT_EQ(mask, ip("255.255.255.0"));
}

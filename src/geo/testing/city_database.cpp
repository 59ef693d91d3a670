/*
 * Builds MaxMind databases for tests by running an embedded Perl script in a child process. The
 * input is either a record list saved as JSON in a temporary directory or a bare count for
 * generated networks. RunWriter saves the script, starts perl on it through RunProgram and aborts
 * the whole program on a non-zero status, so the writers have no error to return. RunProgram
 * spawns a program, drains its standard output through a pipe and only then reaps it.
 */
#include "geo/testing/city_database.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/testing/temp_dir.h"

extern char** environ;

namespace wrenmoor::geo::testing {

namespace {

// Reads a JSON list of [network, record] pairs, or a count of generated
// networks, and writes the database.
constexpr const char* kWriter = R"PL(
use strict;
use warnings;
use JSON::PP;
use MaxMind::DB::Writer::Tree;

my ($mode, $in, $out, $type) = @ARGV;
my %types = (
  city => 'map', country => 'map', subdivisions => ['array', 'map'], location => 'map',
  names => 'map', latitude => 'double', longitude => 'double',
);
my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version => 6,
  record_size => 28,
  database_type => $type // 'GeoLite2-City',
  languages => ['en'],
  description => { en => 'Wrenmoor test database' },
  remove_reserved_networks => 0,
  map_key_type_callback => sub { $types{ $_[0] } // 'utf8_string' },
);
if ($mode eq 'list') {
  open my $fh, '<', $in or die "open $in: $!";
  local $/;
  my $list = JSON::PP->new->decode(<$fh>);
  $tree->insert_network($_->[0], $_->[1]) for @$list;
} else {
  for my $i (0 .. $in - 1) {
    my $record = {
      city => { names => { en => "City $i" } },
      country => { iso_code => 'GB', names => { en => 'United Kingdom' } },
      subdivisions => [ { names => { en => "Region $i" } } ],
      location => { latitude => 51.5 + $i / 1e6, longitude => -0.1, time_zone => 'Europe/London' },
    };
    $tree->insert_network(sprintf('10.%d.%d.0/24', int($i / 256) % 256, $i % 256), $record) if $i < 65536;
    $tree->insert_network(sprintf('2001:db8:%x:%x::/64', $i >> 16, $i & 0xffff), $record);
  }
}
open my $fh, '>:raw', $out or die "open $out: $!";
$tree->write_tree($fh);
close $fh or die "close: $!";
)PL";

void RunWriter(const std::vector<std::string>& args) {
  base::testing::TempDir dir("wrenmoor-mmdb");
  const std::string script = dir / "writer.pl";
  // The stream is a temporary and closes at the end of this statement, so the script is complete
  // on disk before perl opens it.
  std::ofstream(script) << kWriter;
  std::vector<std::string> argv = {"perl", script};
  // These become the script's @ARGV in order: mode, input file or count, output path and optional
  // type.
  argv.insert(argv.end(), args.begin(), args.end());
  int status = 0;
  RunProgram(argv, &status);
  if (status != 0) {
    std::cerr << "MaxMind DB writer failed with status " << status << "\n";
    std::abort();
  }
}

}  // namespace

void WriteCityDatabase(const std::filesystem::path& out, const std::vector<CityRecord>& records,
                       const std::string& database_type) {
  base::testing::TempDir dir("wrenmoor-mmdb-in");
  std::string list = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) list += ",";
    list += "[" + base::Quote(records[i].network) + "," + records[i].data + "]";
  }
  list += "]";
  const std::string in = dir / "records.json";
  std::ofstream(in) << list;
  RunWriter({"list", in, out.string(), database_type});
}

void WriteLargeCityDatabase(const std::filesystem::path& out, int count) {
  // Without a fourth argument the script uses the type GeoLite2-City.
  RunWriter({"count", std::to_string(count), out.string()});
}

std::string FullRecord(const std::string& city, const std::string& country_code, const std::string& country,
                       const std::string& region, double latitude, double longitude, const std::string& time_zone) {
  return base::Sprintf(
      R"({"city":{"names":{"en":%q}},"country":{"iso_code":%q,"names":{"en":%q}},)"
      R"("subdivisions":[{"names":{"en":%q}}],"location":{"latitude":%v,"longitude":%v,"time_zone":%q}})",
      city, country_code, country, region, latitude, longitude, time_zone);
}

std::string RunProgram(const std::vector<std::string>& argv, int* status) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string output;
  char buf[4096];
  // Reads to end of file before waiting, since a child that fills the pipe would block and never
  // exit. End of file comes only because the parent has closed its own write end above.
  for (ssize_t n; spawned == 0 && (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) output.append(buf, n);
  ::close(pipe_fds[0]);
  int wstatus = 0;
  if (spawned != 0) {
    // A failed spawn leaves no child to wait for, so this builds the wait status of an exit with
    // code 127, as a shell reports a missing command.
    wstatus = 127 << 8;
  } else {
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  // A child killed by a signal gives 128 plus the signal number, so signal 9 reads as 137.
  if (status) *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return output;
}

}  // namespace wrenmoor::geo::testing

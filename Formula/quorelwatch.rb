# Homebrew formula for quorelwatch, in this project's own tap layout. Once a release is
# published:
#   brew tap vantro/quorelwatch https://github.com/vantro/quorelwatch
#   brew install quorelwatch
# A v* tag's release job uploads the source archive quorelwatch-VERSION.tar.gz; the job after it
# (scripts/release-formula) writes that archive's url and sha256 here and commits them to the
# default branch. Until the first release the checksum below matches no archive, and the formula
# is built from a local archive (see the README, and the macOS CI job).
class Quorelwatch < Formula
  desc "Tells a parent process whether Microsoft Teams is capturing or playing audio"
  homepage "https://github.com/vantro/quorelwatch"
  url "https://github.com/vantro/quorelwatch/releases/download/v1.0.0/quorelwatch-1.0.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  license "MIT"

  depends_on "cmake" => :build
  depends_on "nlohmann-json" => :build
  depends_on "pkgconf" => :build
  depends_on "mosquitto" # quorelwatch-events --mqtt
  depends_on macos: :sonoma

  def install
    # The manual pages name the doc folder by Homebrew's links, which stay through upgrades.
    system "cmake", "-S", ".", "-B", "build", "-DBUILD_TESTING=OFF",
           "-DQUORELWATCH_DOC_SHOWN=#{HOMEBREW_PREFIX}/share/doc/quorelwatch", *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build", "--strip"
  end

  # brew services start quorelwatch: quorelwatch-events at login, running the executable
  # ~/.config/quorelwatch/hook (if there is one) on each change, with Homebrew's bin on its PATH,
  # logging to var/log/quorelwatch-events.log (moved to .1 at 1 MiB: two files at most).
  service do
    run [opt_bin/"quorelwatch-events", "--service", "--log", var/"log/quorelwatch-events.log"]
    keep_alive true
    environment_variables PATH: std_service_path_env
  end

  def caveats
    <<~EOS
      quorelwatch reads the process-level audio objects that macOS provides from 14.2 on.
      On macOS 14.0 and 14.1 it starts, and answers every request with "health":"unsupported".
      When an answer looks wrong, run quorelwatch-probe: it shows what the tool sees and why.
    EOS
  end

  test do
    output = pipe_output(bin/"quorelwatch", "1\n", 0)
    assert_match '"v":1', output
    assert_match '"seq":1,', output
    # One look through the installed tool, its state printed whatever it is: 0 with a complete
    # reply, 3 where the look stays "unknown" (a Mac or runner with no audio device), 4 on macOS
    # 14.0 and 14.1 ("unsupported"). 1, no answer at all, fails.
    state = shell_output("#{bin}/quorelwatch-events --once --json; s=$?; " \
                         "[ $s -eq 0 ] || [ $s -eq 3 ] || [ $s -eq 4 ]")
    assert_match '"event":"state"', state
  end
end

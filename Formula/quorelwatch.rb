# Homebrew formula for quorelwatch, in this project's own tap layout:
#   brew tap vantro/quorelwatch https://github.com/vantro/quorelwatch
#   brew install quorelwatch
# A release sets `url` to its source archive and `sha256` to that archive's checksum
# (shasum -a 256 quorelwatch-VERSION.tar.gz); the macOS CI job builds it from a local archive.
class Quorelwatch < Formula
  desc "Tells a parent process whether Microsoft Teams is capturing or playing audio"
  homepage "https://github.com/vantro/quorelwatch"
  url "https://github.com/vantro/quorelwatch/archive/refs/tags/v1.0.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"

  depends_on "cmake" => :build
  depends_on "nlohmann-json" => :build
  depends_on macos: :sonoma

  def install
    system "cmake", "-S", ".", "-B", "build", "-DBUILD_TESTING=OFF", *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build", "--strip"
  end

  def caveats
    <<~EOS
      quorelwatch reads the process-level audio objects that macOS provides from 14.2 on.
      On macOS 14.0 and 14.1 it starts, and answers every request with "health":"unsupported".
      When an answer looks wrong, run quorelwatch-probe: it shows what the tool sees and why.
    EOS
  end

  test do
    output = pipe_output(bin/"quorelwatch", "1\n")
    assert_match '"v":1', output
    assert_match '"seq":1,', output
  end
end

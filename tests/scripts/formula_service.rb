# Loads Formula/quorelwatch.rb with a stand-in for the little of Homebrew's DSL that it uses.
#   formula_service.rb FORMULA           prints its service block as JSON: what `brew services`
#                                        would run
#   formula_service.rb FORMULA test BIN  runs its test block as `brew test` does, against the
#                                        programs in BIN; exits 0 when every assertion holds, and
#                                        1 with the first that fails
# Written for Ruby 2.6 as well (macOS's own /usr/bin/ruby): no endless methods.
require "json"
require "open3"

HOMEBREW_PREFIX = "/opt/homebrew".freeze

class Formula
  def self.method_missing(*)
    nil
  end

  def self.respond_to_missing?(*)
    true
  end

  def self.test(&block) # Kernel#test otherwise
    @test = block
  end

  def self.test_block
    @test
  end

  def self.service(&block)
    @service = block
  end

  def self.service_block
    @service
  end

  def opt_bin
    Path.new("/opt/homebrew/opt/quorelwatch/bin")
  end

  def var
    Path.new("/opt/homebrew/var")
  end

  def std_service_path_env
    "#{HOMEBREW_PREFIX}/bin:#{HOMEBREW_PREFIX}/sbin:/usr/bin:/bin:/usr/sbin:/sbin"
  end
end

# A path as Homebrew's Pathname joins it with "/".
class Path
  def initialize(path)
    @path = path
  end

  def /(other)
    Path.new("#{@path}/#{other}")
  end

  def to_s
    @path
  end
end

# What a service block says, as brew services reads it.
class Service
  attr_reader :said

  def initialize(formula)
    @formula = formula
    @said = {}
  end

  def run(command)
    @said["run"] = command.map(&:to_s)
  end

  def keep_alive(value)
    @said["keep_alive"] = value
  end

  def process_type(value)
    @said["process_type"] = value.to_s
  end

  def environment_variables(values)
    @said["environment_variables"] = values.map { |key, value| [key.to_s, value] }.to_h
  end

  def log_path(value)
    @said["log_path"] = value.to_s
  end

  def error_log_path(value)
    @said["error_log_path"] = value.to_s
  end

  def method_missing(name, *arguments)
    return @formula.send(name, *arguments) if @formula.respond_to?(name)

    @said["unknown"] = (@said["unknown"] || []) + [name.to_s]
  end

  def respond_to_missing?(*)
    true
  end
end

class AssertionFailed < StandardError; end

# What a test block calls, as Homebrew's test helpers do it: a command's status is held to the
# one expected (0 unless given), and its output returned.
class TestRun
  def initialize(bin)
    @bin = Path.new(bin)
  end

  attr_reader :bin

  def shell_output(command, status = 0)
    output, got = Open3.capture2(command, stdin_data: "")
    expect_status(command, got, status)
    output
  end

  def pipe_output(command, input = nil, status = 0)
    output, got = Open3.capture2(command.to_s, stdin_data: input.to_s)
    expect_status(command, got, status)
    output
  end

  def assert_match(pattern, text)
    found = pattern.is_a?(Regexp) ? pattern.match?(text) : text.include?(pattern)
    raise AssertionFailed, "#{pattern.inspect} not in #{text.inspect}" unless found
  end

  def assert_equal(expected, actual)
    raise AssertionFailed, "#{expected.inspect} expected, got #{actual.inspect}" unless expected == actual
  end

  private

  def expect_status(command, got, status)
    return if status.nil? || got.exitstatus == status

    raise AssertionFailed, "#{command}: status #{got.exitstatus.inspect}, not #{status}"
  end
end

load ARGV.fetch(0)
if ARGV[1] == "test"
  begin
    TestRun.new(ARGV.fetch(2)).instance_eval(&Quorelwatch.test_block)
  rescue AssertionFailed => e
    puts "brew test would fail: #{e.message}"
    exit 1
  end
  puts "brew test passes"
else
  service = Service.new(Quorelwatch.new)
  service.instance_eval(&Quorelwatch.service_block)
  puts JSON.generate(service.said)
end

# Loads Formula/quorelwatch.rb with a stand-in for the little of Homebrew's DSL that it uses, and
# prints its service block as JSON: what `brew services` would run.
require "json"

HOMEBREW_PREFIX = "/opt/homebrew".freeze

class Formula
  def self.method_missing(*) = nil
  def self.respond_to_missing?(*) = true
  def self.test(*) = nil # Kernel#test otherwise

  def self.service(&block)
    @service = block
  end

  def self.service_block = @service

  def opt_bin = Path.new("/opt/homebrew/opt/quorelwatch/bin")
  def var = Path.new("/opt/homebrew/var")
  def std_service_path_env = "#{HOMEBREW_PREFIX}/bin:#{HOMEBREW_PREFIX}/sbin:/usr/bin:/bin:/usr/sbin:/sbin"
end

# A path as Homebrew's Pathname joins it with "/".
class Path
  def initialize(path) = @path = path
  def /(other) = Path.new("#{@path}/#{other}")
  def to_s = @path
end

# What a service block says, as brew services reads it.
class Service
  attr_reader :said

  def initialize(formula) = (@formula, @said = formula, {})
  def run(command) = @said["run"] = command.map(&:to_s)
  def keep_alive(value) = @said["keep_alive"] = value
  def process_type(value) = @said["process_type"] = value.to_s
  def environment_variables(values) = @said["environment_variables"] = values.transform_keys(&:to_s)
  def log_path(value) = @said["log_path"] = value.to_s
  def error_log_path(value) = @said["error_log_path"] = value.to_s

  def method_missing(name, *arguments)
    return @formula.send(name, *arguments) if @formula.respond_to?(name)

    @said["unknown"] = (@said["unknown"] || []) + [name.to_s]
  end

  def respond_to_missing?(*) = true
end

load ARGV.fetch(0)
service = Service.new(Quorelwatch.new)
service.instance_eval(&Quorelwatch.service_block)
puts JSON.generate(service.said)

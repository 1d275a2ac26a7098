# Device nodes of the peripherals on the host: the motor driver's node (the
# simulated driver answers on it), the GPIO and PWM classes with nothing exported,
# the image signal processor's light level (a daylight scene) and the misc partition.
set -eu
mkdir -p "$ROOT/dev/by-name" "$ROOT/sys/class/gpio" "$ROOT/sys/class/pwm/pwmchip0" "$ROOT/run" "$ROOT/tmp"
[ -e "$ROOT/dev/ssp" ] || : > "$ROOT/dev/ssp"
for f in "$ROOT/sys/class/gpio/export" "$ROOT/sys/class/gpio/unexport" \
         "$ROOT/sys/class/pwm/pwmchip0/export" "$ROOT/sys/class/pwm/pwmchip0/unexport"; do
    [ -e "$f" ] || : > "$f"
done
[ -e "$ROOT/dev/by-name/misc" ] || head -c 4096 /dev/zero > "$ROOT/dev/by-name/misc"

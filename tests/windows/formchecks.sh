# What the program's window shows, for the scripts that drive it under Wine
# (sourced). They define state: formstate.exe's lines for the window.

# shows WHAT TEXT: formstate's line WHAT is [TEXT]; prints it if not
shows() {
    local line
    line=$(state | grep "^$1=")
    [[ $line == "$1=[$2]" ]] || { echo "  $line"; return 1; }
}
# box_like PATTERN: the error box shows, its text matching the glob PATTERN
box_like() {
    local line
    line=$(state | grep '^box=')
    [[ $line == box=\[$1\] ]] || { echo "  $line"; return 1; }
}
# press_in_box KEY: the key in the program's message box. The box has the
# application's title, as has the application's window, which has no size.
press_in_box() {
    local w box='' most=0 size
    for w in $(xdotool search --onlyvisible --name '^rwrf$'); do
        size=$(xdotool getwindowgeometry "$w" | awk '/Geometry:/ {split($2, s, "x"); print s[1] * s[2]}')
        ((size > most)) && most=$size box=$w
    done
    [[ -n $box ]] && xdotool windowfocus --sync "$box" key "$1"
}

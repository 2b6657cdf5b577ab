# shellcheck shell=bash
# What KorrindaleFileWatcher.exe does with a command line, read by its own rules
# (cmdline.cpp), so that scripts/run.sh knows before it starts anything. Sourced by
# bash scripts; defines one function:
#
#   product_outcome ARG...   prints one of
#     help          -h / -help: the usage text, status 0
#     error         a command-line error: the message and the usage text, status 2
#     action NAME   a service control action: install, uninstall, start or stop
#     run           the foreground service (--service=run)
#     panel         anything else: started from a shell, the administration panel
#
# The rules: arguments are read from the left; "--" ends them, and so does an
# argument that does not begin with "-" or is "-" alone. One or two leading dashes;
# a name that is then empty or begins with "-" or "=" is an error. "name=value" after
# the name's first character; "service" takes that value or the next argument,
# whatever it is (none: an error). "h" and "help" end the reading with the usage
# text; any other name is an error. The last "service" value counts, compared exactly.
product_outcome() {
  local service='' arg name rest value
  while [ $# -gt 0 ]; do
    arg=$1
    shift
    [ "$arg" != -- ] || break
    case $arg in -?*) ;; *) break ;; esac
    name=${arg#-}
    case $name in -*) name=${name#-} ;; esac
    case $name in '' | -* | =*)
      echo error
      return
      ;;
    esac
    rest=${name:1}
    value=''
    local joined=''
    if [[ $rest == *=* ]]; then
      value=${rest#*=}
      name=${name:0:1}${rest%%=*}
      joined=1
    fi
    if [ "$name" = service ]; then
      if [ -z "$joined" ]; then
        if [ $# -eq 0 ]; then
          echo error
          return
        fi
        value=$1
        shift
      fi
      service=$value
      continue
    fi
    case $name in
      h | help) echo help ;;
      *) echo error ;;
    esac
    return
  done
  case $service in
    install | uninstall | start | stop) echo "action $service" ;;
    run) echo run ;;
    *) echo panel ;;
  esac
}

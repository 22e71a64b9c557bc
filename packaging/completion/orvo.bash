# bash completion for orvo: its commands, the agents, hooks' actions, and
# the keys for `orvo exec --env VAR=`. Commands and agents come from the
# client's own help, keys from `orvo-app keys` when the app answers, so that
# nothing here is a second list of them.
_orvo() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} orvo=${COMP_WORDS[0]}
  COMPREPLY=()
  if (( COMP_CWORD == 1 )); then
    local commands
    commands=$("$orvo" help 2>/dev/null | sed -n 's/^  orvo \([a-z]*\)\( .*\)\{0,1\}$/\1/p')
    COMPREPLY=($(compgen -W "$commands help" -- "$cur"))
    return
  fi
  case ${COMP_WORDS[1]} in
    connect | disconnect)
      if (( COMP_CWORD == 2 )); then
        local agents
        agents=$("$orvo" help connect 2>/dev/null | sed -n 's/.*AGENT is one of: \(.*\)\./\1/p' |
          tr -d ,)
        COMPREPLY=($(compgen -W "$agents" -- "$cur"))
      elif [[ ${COMP_WORDS[1]} == connect ]]; then
        COMPREPLY=($(compgen -W "--no-masking" -- "$cur"))
      fi
      ;;
    hooks) (( COMP_CWORD == 2 )) && COMPREPLY=($(compgen -W "install uninstall status" -- "$cur")) ;;
    help) (( COMP_CWORD == 2 )) && COMPREPLY=($(compgen -W "$("$orvo" help 2>/dev/null |
      sed -n 's/^  orvo \([a-z]*\)\( .*\)\{0,1\}$/\1/p')" -- "$cur")) ;;
    exec)
      if [[ $prev == --env && $cur == *=* ]]; then
        local variable=${cur%%=*} keys
        keys=$(orvo-app keys 2>/dev/null | sed -n 's|^orvo://\([^ ]*\).*|\1|p')
        COMPREPLY=($(compgen -P "$variable=" -W "$keys" -- "${cur#*=}"))
      elif [[ $prev == --env-file ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
      elif [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "--env --env-file --timeout --" -- "$cur"))
      fi
      ;;
    import | scan) COMPREPLY=($(compgen -f -- "$cur")) ;;
  esac
}
complete -F _orvo orvo

def grüße(名前):
    print(f"{名前!r}", sep="\u00a0")
    return grüße(名前[:-1]) if 名前 else None

@déco
  
def λ(): pass
lambda: λ()

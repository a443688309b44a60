import functools

def log_calls(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        record(fn.__name__)
        return fn(*args, **kwargs)
    return wrapper

@log_calls
@app.route
def handler(request):
    return render(request.path)

handler(make_request())
